/*
 * Builds the GTK menu for the tray's single item. An accelerator text such as "Ctrl+Shift+Q" is
 * parsed into a GDK key and modifier mask and shown on the item's label. The item's activate
 * signal is wired to a plain C callback and its data through a heap Chosen, which the signal
 * connection owns and deletes when the connection is destroyed.
 */
#include "linux/gtk_tray_menu.h"

#include <gtk/gtk.h>

#include <cctype>
#include <optional>
#include <utility>

namespace zolvik::platform {
namespace {

// "CmdOrCtrl+Q" and the like; nothing when the text names no single key.
std::optional<std::pair<guint, GdkModifierType>> parse_accelerator(const std::string& text) {
    // Empty text means the item shows no accelerator.
    if (text.empty()) return std::nullopt;
    int modifiers = 0;
    std::string rest = text;
    // Every part before a '+' must be a known modifier name, and the text after the last '+' is
    // the key. For "CmdOrCtrl+Shift+Q", Control and Shift are set and "Q" is left. An unknown part
    // such as "Hyper" rejects the whole text.
    for (;;) {
        auto plus = rest.find('+');
        if (plus == std::string::npos) break;
        auto part = rest.substr(0, plus);
        rest = rest.substr(plus + 1);
        if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control")
            modifiers |= GDK_CONTROL_MASK;
        else if (part == "Shift")
            modifiers |= GDK_SHIFT_MASK;
        else if (part == "Alt" || part == "Option")
            modifiers |= GDK_MOD1_MASK;
        else if (part == "Super" || part == "Cmd" || part == "Command")
            modifiers |= GDK_SUPER_MASK;
        else
            return std::nullopt;
    }
    // A single character is lower-cased, so "Q" is looked up as the keyval named "q". Longer names
    // such as "F5" go to GDK as written.
    guint key = gdk_keyval_from_name(rest.size() == 1 ? std::string(1, char(std::tolower(rest[0]))).c_str()
                                                      : rest.c_str());
    // GDK answers VoidSymbol for a name it does not know.
    if (key == GDK_KEY_VoidSymbol || key == 0) return std::nullopt;
    return std::pair{key, static_cast<GdkModifierType>(modifiers)};
}

// Lets one pointer serve as the signal's user data while still carrying both the C callback and
// its argument.
struct Chosen {
    void (*callback)(void*);
    void* data;
};

}  // namespace

GtkWidget* build_tray_menu(const TrayOptions& options, void (*chosen)(void* data), void* data) {
    if (options.menu_item_id.empty()) return nullptr;
    GtkWidget* menu = gtk_menu_new();
    // Turns the floating reference into a normal one, which the caller then owns.
    g_object_ref_sink(menu);
    GtkWidget* item = gtk_menu_item_new_with_label(options.menu_item_text.c_str());
    if (auto accel = parse_accelerator(options.menu_item_accelerator)) {
        // The label is only told which accelerator to render. No accel group is attached here, so
        // the keys themselves are not bound by this code.
        if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(item)); GTK_IS_ACCEL_LABEL(label))
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), accel->first, accel->second);
    }
    g_signal_connect_data(
        item, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer target) {
            auto* c = static_cast<Chosen*>(target);
            c->callback(c->data);
        }),
        new Chosen{chosen, data}, [](gpointer target, GClosure*) { delete static_cast<Chosen*>(target); },
        GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    // Without this the item would stay hidden when the menu pops up.
    gtk_widget_show_all(menu);
    return menu;
}

}  // namespace zolvik::platform

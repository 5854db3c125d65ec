/*
 * Publishes the tray icon as a StatusNotifierItem. create decodes the image, exports the item
 * object and, when a menu item id is set, a dbusmenu object and a GTK menu; it then takes a
 * per-process bus name and registers it with the watcher. Hosts read the item through property and
 * invoke it through call, which turns a left click into a TrayEvent for the handler. set_image_png
 * and set_template change the image under image_mutex_ from any thread and emit NewIcon. The
 * destructor destroys the GTK menu and releases the bus name without waiting.
 */
#include "linux/sni_tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <string_view>

#include "linux/gtk_tray_menu.h"
#include "runtime/log.h"

// Silences deprecation warnings for the whole file, such as the one gtk_menu_popup raises.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace zolvik::platform {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
// The dbusmenu object lives here only when a menu item id is set; otherwise the Menu property
// answers "/".
constexpr const char* kMenuPath = "/MenuBar";
// Start-up waits for these answers; a watcher that takes longer is treated as absent.
constexpr int kBusCallTimeoutMs = 1000;

// Introspection data for the exported item. property answers the listed properties, while call
// does work only for Activate and ContextMenu and simply acknowledges the other methods.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

// Builds the a(iiay) list used by every pixmap property: one (width, height, bytes) entry for a
// non-empty pixmap, and no entries otherwise. The bytes are copied into the variant, so pixmap_
// may change after this returns.
GVariant* pixmaps(const SniPixmap* pixmap) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (pixmap && !pixmap->argb.empty()) {
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap->argb.data(), pixmap->argb.size(), 1);
        g_variant_builder_add(&list, "(ii@ay)", pixmap->width, pixmap->height, bytes);
    }
    return g_variant_builder_end(&list);
}

// Turns a failed call's GError into text and frees it, so callers can put the message in a Result.
// A null error reads as "no answer".
std::string error_text(GError* error) {
    std::string text = error ? error->message : "no answer";
    if (error) g_error_free(error);
    return text;
}

}  // namespace

// Asks the bus daemon whether the watcher's well-known name has an owner. Any failure, including
// no reply within kBusCallTimeoutMs, counts as no watcher.
bool SniTray::watcher_on(GDBusConnection* bus) {
    GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "NameHasOwner",
                                                   g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                   G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, nullptr);
    if (!answer) return false;
    gboolean owned = FALSE;
    g_variant_get(answer, "(b)", &owned);
    g_variant_unref(answer);
    return owned;
}

Result<std::shared_ptr<SniTray>> SniTray::create(GDBusConnection* bus, const TrayOptions& options,
                                                 std::function<void(const TrayEvent&)> handler,
                                                 std::optional<TrayIconFolder> symbolic) {
    // The constructor is private, which rules out make_shared, so the object is built with new.
    std::shared_ptr<SniTray> self(new SniTray(options));
    self->handler_ = std::move(handler);
    self->symbolic_ = std::move(symbolic);
    self->template_ = options.template_image;
    // The image is decoded before anything is exported, so an unreadable PNG returns before the
    // item is put on the bus.
    auto pixmap = sni_pixmap_from_png(options.png);
    if (!pixmap) return make_error("the tray image is not a readable PNG");
    self->pixmap_ = std::move(*pixmap);

    std::string failure;
    // The object is exported before its name is requested and registered, so a host that reaches
    // the name finds the item at kItemPath.
    if (!self->export_on(bus, kItemPath, kItemXml, &failure))
        return make_error("the tray item could not be exported: " + failure);
    GError* error = nullptr;

    if (!options.menu_item_id.empty()) {
        // The dbusmenu callback holds only a weak pointer, so a choice arriving after the tray is
        // gone does nothing.
        std::weak_ptr<SniTray> weak = self;
        if (!self->dbus_menu_.export_menu(bus, kMenuPath, options.menu_item_text, [weak] {
                if (auto strong = weak.lock()) strong->menu_item_chosen();
            }))
            return make_error("the tray menu could not be exported");
        // The GTK menu gets the raw pointer instead; the destructor destroys that menu before
        // anything else.
        self->menu_ = build_tray_menu(
            options, [](void* target) { static_cast<SniTray*>(target)->menu_item_chosen(); }, self.get());
    }

    // The name hosts know the item by: one item per process.
    self->bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", self->bus_name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &error);
    if (!owned) return make_error("the tray item's bus name could not be taken: " + error_text(error));
    guint32 reply = 0;
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
    // Only reply 1 counts as success. The name was requested without queueing, so any other reply
    // means the name is already owned, including by this connection through an earlier create.
    if (reply != 1 /* primary owner */) return make_error("the tray item's bus name is taken");

    // No reply type is given, so any answer from the watcher is accepted and only an error or
    // timeout fails. registered_ is set only after this succeeds, and shown checks it first.
    GVariant* registered = g_dbus_connection_call_sync(
        bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", self->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr,
        &error);
    if (!registered) return make_error("the status notifier watcher refused the item: " + error_text(error));
    g_variant_unref(registered);
    self->registered_ = true;
    return self;
}

// Releases the bus name with no reply handler and the default timeout, so destruction never waits
// on the bus.
SniTray::~SniTray() {
    if (menu_) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }
    if (bus() && !bus_name_.empty()) {
        g_dbus_connection_call(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ReleaseName", g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                               -1, nullptr, nullptr, nullptr);
    }
}

// The host gets its reply before the handler runs, so a slow handler does not keep the host
// waiting.
void SniTray::call(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    const std::string_view name = method;
    gint32 x = 0, y = 0;
    // Only these three methods carry (ii). Scroll's arguments are never read, and Scroll is only
    // acknowledged.
    if (name == "Activate" || name == "ContextMenu" || name == "SecondaryActivate")
        g_variant_get(parameters, "(ii)", &x, &y);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Activate") {
        // Hosts give the click in root coordinates, which are device pixels on X11.
        last_click_ = ShellRect{{double(x), double(y), 0, 0}, true};
        if (handler_) handler_(TrayEvent{TrayEventKind::LeftUp, last_click_, ""});
    } else if (name == "ContextMenu" && menu_) {
        // Pops the menu with no parent or anchor, so GTK places it at the pointer, using the
        // current event's time (0 when none is being handled).
        gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, nullptr, nullptr, 0, gtk_get_current_event_time());
    }
}

// Answers each property by name with a new variant and gives null for an unknown name. Reads of
// pixmap_ and template_ take image_mutex_, because other threads may change them.
GVariant* SniTray::property(const char* name) {
    const std::string_view which = name;
    if (which == "Category") return g_variant_new_string("ApplicationStatus");
    if (which == "Id") return g_variant_new_string(options_.id.c_str());
    if (which == "Title") return g_variant_new_string(options_.tooltip.c_str());
    if (which == "Status") return g_variant_new_string("Active");
    if (which == "WindowId") return g_variant_new_int32(0);
    if (which == "IconName") {
        std::lock_guard lock(image_mutex_);
        // A name is offered only for a template image when an icon folder exists. Otherwise the
        // empty name leaves hosts with IconPixmap.
        return g_variant_new_string(template_ && symbolic_ ? symbolic_->icon_name.c_str() : "");
    }
    // Takes no lock, because symbolic_ is set only in create.
    if (which == "IconThemePath") return g_variant_new_string(symbolic_ ? symbolic_->path.c_str() : "");
    if (which == "AttentionIconName" || which == "OverlayIconName") return g_variant_new_string("");
    if (which == "IconPixmap") {
        std::lock_guard lock(image_mutex_);
        // The bytes are copied while the lock is held, so a concurrent set_image_png cannot swap
        // pixmap_ during the copy.
        return pixmaps(&pixmap_);
    }
    if (which == "AttentionIconPixmap" || which == "OverlayIconPixmap") return pixmaps(nullptr);
    if (which == "ToolTip")
        return g_variant_new("(s@a(iiay)ss)", "", pixmaps(nullptr), options_.tooltip.c_str(), "");
    if (which == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // An object path cannot be empty, so "/" stands for no menu.
    if (which == "Menu") return g_variant_new_object_path(menu_ ? kMenuPath : "/");
    return nullptr;
}

// The dbusmenu choice and the GTK menu choice both end here and produce the same MenuItem event.
void SniTray::menu_item_chosen() {
    if (handler_) handler_(TrayEvent{TrayEventKind::MenuItem, std::nullopt, options_.menu_item_id});
}

// Empty until the first Activate; ContextMenu and SecondaryActivate do not change it.
std::optional<ShellRect> SniTray::rect() { return last_click_; }

// Blocks for up to kBusCallTimeoutMs. A failed call, a timeout or a non-boolean value all count as
// not shown.
bool SniTray::shown() {
    if (!registered_) return false;
    GVariant* answer = g_dbus_connection_call_sync(
        bus(), kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, nullptr);
    if (!answer) return false;
    GVariant* value = nullptr;
    g_variant_get(answer, "(v)", &value);
    bool host = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(answer);
    return host;
}

// The decode happens outside the lock, so property readers wait only for the swap; a bad PNG keeps
// the old pixmap.
Result<void> SniTray::set_image_png(const std::vector<std::uint8_t>& png) {
    auto pixmap = sni_pixmap_from_png(png);
    if (!pixmap) return make_error("the tray image is not a readable PNG");
    {
        std::lock_guard lock(image_mutex_);
        pixmap_ = std::move(*pixmap);
    }
    // Sent after the lock is released, so a host re-reading through property can take the lock
    // again.
    emit("NewIcon");
    return ok();
}

Result<void> SniTray::set_template(bool is_template) {
    {
        std::lock_guard lock(image_mutex_);
        // An unchanged flag returns without a signal, so repeated calls do not make hosts reload
        // the icon.
        if (template_ == is_template) return ok();
        template_ = is_template;
    }
    emit("NewIcon");
    return ok();
}

// The signal has no destination and goes out from the item's path. Without a bus it is skipped.
void SniTray::emit(const char* signal) {
    if (bus()) g_dbus_connection_emit_signal(bus(), nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
}

}  // namespace zolvik::platform

G_GNUC_END_IGNORE_DEPRECATIONS

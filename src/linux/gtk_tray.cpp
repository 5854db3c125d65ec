/*
 * Wraps a GTK status icon as the tray. `create` builds the icon, applies its image, connects the
 * mouse signals and builds the menu, and it records the calling thread as the main thread. Button
 * presses and releases become `TrayEvent`s for the handler; a right press also pops the menu up.
 * Image changes are stored under `image_mutex_` and then drawn on the main thread, either at once
 * or later through an idle callback.
 */
#include "linux/gtk_tray.h"

#include <gtk/gtk.h>

#include "linux/gtk_tray_menu.h"
#include "runtime/log.h"

// GtkStatusIcon and gtk_menu_popup are deprecated in GTK 3, so their warnings are silenced up to
// the matching end macro at the bottom.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace zolvik::platform {
namespace {

// GTK sends an ordinary press before each double or triple press, so flagging the extra press lets
// `button` drop it instead of reporting a second down event.
gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    return static_cast<GtkTray*>(self)->button(static_cast<int>(event->button), true,
                                               event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS);
}
gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    return static_cast<GtkTray*>(self)->button(static_cast<int>(event->button), false, false);
}
void on_item(void* self) { static_cast<GtkTray*>(self)->menu_item_chosen(); }

// Answers a pixbuf the caller must unref, or null when the bytes are not a readable PNG. The
// loader owns its pixbuf, so the pixbuf is referenced before the loader is released; the loader is
// also closed on failure so it is finished before it is freed.
GdkPixbuf* pixbuf_from_png(const std::vector<std::uint8_t>& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf) g_object_ref(pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
}

}  // namespace

Result<std::shared_ptr<GtkTray>> GtkTray::create(const TrayOptions& options,
                                                 std::function<void(const TrayEvent&)> handler,
                                                 std::optional<TrayIconFolder> symbolic) {
    std::shared_ptr<GtkTray> self(new GtkTray(options));
    self->symbolic_ = std::move(symbolic);
    // `apply_on_main` compares against this thread, so `create` must run on the GTK main thread.
    self->main_thread_ = std::this_thread::get_id();
    self->handler_ = std::move(handler);
    self->png_ = options.png;
    self->template_ = options.template_image;
    self->icon_ = gtk_status_icon_new();
    // An unreadable image fails creation; the tray is dropped at once, and its destructor releases
    // the icon.
    if (auto applied = self->apply_image(); !applied) return std::move(applied).take_error();
    gtk_status_icon_set_tooltip_text(self->icon_, options.tooltip.c_str());
    gtk_status_icon_set_title(self->icon_, options.tooltip.c_str());
    gtk_status_icon_set_name(self->icon_, options.id.c_str());
    // The signals carry a raw pointer to the tray; the destructor disconnects every handler bound
    // to it, so no signal reaches a freed tray.
    g_signal_connect(self->icon_, "button-press-event", G_CALLBACK(on_press), self.get());
    g_signal_connect(self->icon_, "button-release-event", G_CALLBACK(on_release), self.get());

    self->menu_ = build_tray_menu(options, on_item, self.get());
    gtk_status_icon_set_visible(self->icon_, TRUE);
    return self;
}

GtkTray::~GtkTray() {
    if (icon_) {
        g_signal_handlers_disconnect_by_data(icon_, this);
        g_object_unref(icon_);
    }
    if (menu_) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }
}

// Every event is answered true, so GTK does no further handling of the click, even for ignored
// buttons.
bool GtkTray::button(int button, bool pressed, bool double_click) {
    if (double_click) return true;
    TrayEvent event{};
    if (button == 1) {
        event.kind = pressed ? TrayEventKind::LeftDown : TrayEventKind::LeftUp;
        event.icon_rect = rect();
    } else if (button == 3) {
        event.kind = pressed ? TrayEventKind::RightDown : TrayEventKind::RightUp;
        // The menu opens only on a right press, placed at the icon. The RightDown event still goes
        // to the handler afterwards.
        if (pressed && menu_) {
            gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon_,
                           static_cast<guint>(button), gtk_get_current_event_time());
        }
    } else {
        // The middle button and any other button are swallowed without an event.
        return true;
    }
    if (handler_) handler_(event);
    return true;
}

void GtkTray::menu_item_chosen() {
    // A menu item event has no icon rectangle. It carries the single `menu_item_id` from the
    // options.
    if (handler_) handler_(TrayEvent{TrayEventKind::MenuItem, std::nullopt, options_.menu_item_id});
}

bool GtkTray::shown() { return icon_ && gtk_status_icon_is_embedded(icon_); }

std::optional<ShellRect> GtkTray::rect() {
    GdkRectangle area{};
    GdkScreen* screen = nullptr;
    // An icon no tray embedded has no place on screen.
    if (!shown() || !gtk_status_icon_get_geometry(icon_, &screen, &area, nullptr)) return std::nullopt;
    return ShellRect{{double(area.x), double(area.y), double(area.width), double(area.height)}, false};
}

Result<void> GtkTray::set_image_png(const std::vector<std::uint8_t>& png) {
    {
        std::lock_guard lock(image_mutex_);
        png_ = png;
    }
    return apply_on_main();
}

Result<void> GtkTray::set_template(bool is_template) {
    {
        std::lock_guard lock(image_mutex_);
        // An unchanged template flag returns early, without redrawing.
        if (template_ == is_template) return ok();
        template_ = is_template;
    }
    return apply_on_main();
}

Result<void> GtkTray::apply_on_main() {
    if (std::this_thread::get_id() == main_thread_) return apply_image();
    // GTK is not thread-safe: a status icon changed here while the main thread draws it frees a cairo
    // surface under the drawing (an abort in cairo_surface_reference). Loading the PNG is safe anywhere,
    // so the caller still learns at once that an image is unreadable.
    std::vector<std::uint8_t> png;
    {
        std::lock_guard lock(image_mutex_);
        png = png_;
    }
    // The image is decoded here only to check it, then decoded again on the main thread.
    GdkPixbuf* check = pixbuf_from_png(png);
    if (!check) return make_error("the tray image is not a readable PNG");
    g_object_unref(check);
    // The idle callback holds a heap-allocated weak pointer, so a pending redraw neither keeps the
    // tray alive nor touches it once it is gone. The destroy notify frees that pointer whether or
    // not the callback ran.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            if (auto self = static_cast<std::weak_ptr<GtkTray>*>(data)->lock()) {
                if (auto applied = self->apply_image(); !applied)
                    log::target("zolvik_desktop_lib")->warn("[zolvik/tray] {}", applied.error());
            }
            return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<GtkTray>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<GtkTray>*>(data); });
    return ok();
}

// GTK draws a file named "*-symbolic.svg" as a symbolic icon: its shape in the colour the tray asks for,
// which is how a template image follows the panel's colours.
Result<void> GtkTray::apply_image() {
    std::vector<std::uint8_t> png;
    bool is_template = false;
    {
        std::lock_guard lock(image_mutex_);
        png = png_;
        is_template = template_;
    }
    GdkPixbuf* pixbuf = pixbuf_from_png(png);
    if (!pixbuf) return make_error("the tray image is not a readable PNG");
    // For a template image with a symbolic folder, the PNG is only checked. For example, an
    // `icon_name` of "app-symbolic" shows "<path>/app-symbolic.svg".
    if (is_template && symbolic_) {
        GFile* file = g_file_new_for_path((symbolic_->path / (symbolic_->icon_name + ".svg")).c_str());
        GIcon* icon = g_file_icon_new(file);
        gtk_status_icon_set_from_gicon(icon_, icon);
        g_object_unref(icon);
        g_object_unref(file);
        g_object_unref(pixbuf);
        return ok();
    }
    gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
    g_object_unref(pixbuf);
    return ok();
}

}  // namespace zolvik::platform

G_GNUC_END_IGNORE_DEPRECATIONS

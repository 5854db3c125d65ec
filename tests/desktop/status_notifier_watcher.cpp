/*
 * Plays a desktop panel's StatusNotifierWatcher on a given bus, so tests can see what an item
 * registers and draw it as a host would. start opens its own connection on a dedicated thread with
 * a private main context, exports the interface described by kWatcher at /StatusNotifierWatcher,
 * requests the well-known name and reports success through a promise before running the loop.
 * Registrations reach registered() through on_call on that thread, while the test thread reads
 * items(), so both take the mutex. drawn_icon fetches an item's properties synchronously and
 * renders a themed icon or, failing that, the nearest pixmap onto a solid panel colour.
 */
#include "status_notifier_watcher.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>

namespace zolvik::test {
namespace {

// start exports only interfaces[0] of this node, so the watcher interface must stay its first.
constexpr const char* kWatcher = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

// Every method gets an empty reply; only RegisterStatusNotifierItem changes state, so a host
// registering itself changes nothing.
void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        // "&s" borrows the string from parameters; registered copies it into a std::string before
        // the call returns.
        g_variant_get(parameters, "(&s)", &service);
        // An item may give its object path instead of a name; the sender is the name then.
        static_cast<StatusNotifierWatcher*>(self)->registered(service[0] == '/' ? sender : service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Any property other than the two named falls through to the item list, so
// RegisteredStatusNotifierItems is the default branch.
GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                 gpointer self) {
    auto* watcher = static_cast<StatusNotifierWatcher*>(self);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(watcher->host_registered());
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    std::vector<const char*> names;
    auto items = watcher->items();
    // The pointers come from the local copy `items`, which outlives g_variant_new_strv's copy of
    // them.
    for (const auto& item : items) names.push_back(item.c_str());
    return g_variant_new_strv(names.data(), static_cast<gssize>(names.size()));
}

// There is no setter, as every property in kWatcher is read-only.
const GDBusInterfaceVTable kVtable{on_call, on_get, nullptr, {}};

// Example: 0x31363b gives red 0x31/255 ≈ 0.19, green 0x36/255 ≈ 0.21, blue 0x3b/255 ≈ 0.23, alpha
// 1.
GdkRGBA rgba(std::uint32_t rgb) {
    return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1.0};
}

// As GTK-based hosts do: a private icon theme searching the item's folder first.
GdkPixbuf* themed_icon(const std::string& name, const std::string& theme_path, int size, std::uint32_t foreground) {
    // A fresh theme per call keeps one item's search path out of later lookups.
    GtkIconTheme* theme = gtk_icon_theme_new();
    if (!theme_path.empty()) gtk_icon_theme_prepend_search_path(theme, theme_path.c_str());
    GdkPixbuf* out = nullptr;
    // FORCE_SIZE scales the result to `size` even when the theme holds only other sizes.
    if (GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, name.c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE)) {
        const GdkRGBA fg = rgba(foreground);
        // Symbolic icons are recoloured to fg; the other colours, the was-symbolic flag and the
        // error are not requested.
        out = gtk_icon_info_load_symbolic(info, &fg, nullptr, nullptr, nullptr, nullptr, nullptr);
        g_object_unref(info);
    }
    g_object_unref(theme);
    return out;
}

// The pixmap closest to `size`, its A, R, G, B bytes turned into a pixbuf.
GdkPixbuf* pixmap_icon(GVariant* pixmaps, int size) {
    if (!pixmaps) return nullptr;
    GVariant* best = nullptr;
    gint32 best_width = 0;
    for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
        GVariant* child = g_variant_get_child_value(pixmaps, i);
        gint32 width = 0, height = 0;
        // Passing nullptr for @ay skips the bytes on this first pass.
        g_variant_get(child, "(ii@ay)", &width, &height, nullptr);
        if (!best || std::abs(width - size) < std::abs(best_width - size)) {
            // Each child is a new reference, so the one replaced is released.
            if (best) g_variant_unref(best);
            best = child, best_width = width;
        } else {
            g_variant_unref(child);
        }
    }
    if (!best) return nullptr;
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    g_variant_get(best, "(ii@ay)", &width, &height, &bytes);
    gsize length = 0;
    const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &length, 1));
    GdkPixbuf* out = nullptr;
    // Byte counts that do not match give no icon: a 36 × 36 pixmap needs exactly 5184 bytes.
    if (width > 0 && height > 0 && length == gsize(width) * gsize(height) * 4) {
        out = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
        guint8* pixels = gdk_pixbuf_get_pixels(out);
        const int stride = gdk_pixbuf_get_rowstride(out);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const guint8* from = argb + (std::size_t(y) * width + x) * 4;
                guint8* to = pixels + y * stride + x * 4;
                // Alpha moves from the first byte to the last, turning A, R, G, B into the
                // pixbuf's R, G, B, A.
                to[0] = from[1], to[1] = from[2], to[2] = from[3], to[3] = from[0];
            }
        // A non-square pixmap is stretched to size × size.
        if (width != size || height != size) {
            GdkPixbuf* scaled = gdk_pixbuf_scale_simple(out, size, size, GDK_INTERP_BILINEAR);
            g_object_unref(out);
            out = scaled;
        }
    }
    g_variant_unref(bytes);
    g_variant_unref(best);
    return out;
}

// Takes ownership of value and releases it, so item_property's result can be passed straight in; a
// missing or non-string value gives "".
std::string string_of(GVariant* value) {
    std::string text;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(value, nullptr);
    if (value) g_variant_unref(value);
    return text;
}

}  // namespace

std::unique_ptr<StatusNotifierWatcher> StatusNotifierWatcher::start(const std::string& address, bool host_registered) {
    std::unique_ptr<StatusNotifierWatcher> watcher(new StatusNotifierWatcher());
    watcher->host_registered_ = host_registered;
    std::promise<bool> ready;
    auto started = ready.get_future();
    auto* self = watcher.get();
    // The bus's callbacks run in this thread's own loop, so the test's thread may wait on the program.
    watcher->thread_ = std::thread([self, address, ready = std::move(ready)]() mutable {
        GMainContext* context = g_main_context_new();
        // The context is made thread-default before connecting and registering, so the exported
        // object's callbacks dispatch on this thread's loop.
        g_main_context_push_thread_default(context);
        self->loop_ = g_main_loop_new(context, FALSE);
        self->bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        bool ok = false;
        if (self->bus_) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcher, nullptr);
            ok = g_dbus_connection_register_object(self->bus_, "/StatusNotifierWatcher", node->interfaces[0], &kVtable,
                                                   self, nullptr, nullptr) != 0;
            g_dbus_node_info_unref(node);
            GVariant* owned = g_dbus_connection_call_sync(
                self->bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            guint32 reply = 0;
            if (owned) {
                g_variant_get(owned, "(u)", &reply);
                g_variant_unref(owned);
            }
            ok = ok && reply == 1;
        }
        ready.set_value(ok);
        if (ok) g_main_loop_run(self->loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    });
    // On failure the unique_ptr's destructor joins the thread, which ends without running its
    // loop.
    if (!started.get()) return nullptr;
    return watcher;
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
    // The loop is quit before the join; otherwise join would wait on a running loop.
    if (loop_) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    if (bus_) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    if (loop_) g_main_loop_unref(loop_);
}

void StatusNotifierWatcher::registered(const std::string& service) {
    std::lock_guard lock(mutex_);
    // Duplicates are kept, in the order they registered.
    items_.push_back(service);
}

std::vector<std::string> StatusNotifierWatcher::items() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers iterate without holding the lock.
    return items_;
}

GVariant* StatusNotifierWatcher::call(const std::string& service, const char* path, const char* interface,
                                      const char* method, GVariant* parameters) {
    // Blocks up to 5000 ms; with no reply type any signature is accepted, and errors are dropped
    // as nullptr.
    return g_dbus_connection_call_sync(bus_, service.c_str(), path, interface, method, parameters, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

GVariant* StatusNotifierWatcher::item_property(const std::string& service, const char* name) {
    GVariant* answer = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!answer) return nullptr;
    GVariant* value = nullptr;
    // The reply is unwrapped from its "(v)" to a new reference to the value, so answer can be
    // released first.
    g_variant_get(answer, "(v)", &value);
    g_variant_unref(answer);
    return value;
}

std::vector<std::uint32_t> StatusNotifierWatcher::drawn_icon(const std::string& service, int size,
                                                            std::uint32_t foreground, std::uint32_t background) {
    const std::string name = string_of(item_property(service, "IconName"));
    GdkPixbuf* icon = nullptr;
    // An empty name or a failed lookup leaves icon null and falls back to the pixmaps.
    if (!name.empty()) icon = themed_icon(name, string_of(item_property(service, "IconThemePath")), size, foreground);
    if (!icon) {
        GVariant* pixmaps = item_property(service, "IconPixmap");
        icon = pixmap_icon(pixmaps, size);
        if (pixmaps) g_variant_unref(pixmaps);
    }
    if (!icon) return {};
    GdkPixbuf* panel = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, size, size);
    // Shifting makes 0xRRGGBBAA: 0x31363b becomes 0x31363bff.
    gdk_pixbuf_fill(panel, background << 8 | 0xff);
    // The icon is drawn unscaled at the top-left corner, clipped to the panel; its alpha blends it
    // over the background.
    const int width = std::min(size, gdk_pixbuf_get_width(icon)), height = std::min(size, gdk_pixbuf_get_height(icon));
    gdk_pixbuf_composite(icon, panel, 0, 0, width, height, 0, 0, 1, 1, GDK_INTERP_NEAREST, 255);
    std::vector<std::uint32_t> out;
    const guint8* pixels = gdk_pixbuf_read_pixels(panel);
    const int stride = gdk_pixbuf_get_rowstride(panel);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            // The panel has no alpha, so pixels are three bytes apart, and rows advance by the
            // rowstride, which may include padding.
            const guint8* p = pixels + y * stride + x * 3;
            out.push_back(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
        }
    g_object_unref(panel);
    g_object_unref(icon);
    return out;
}

}  // namespace zolvik::test

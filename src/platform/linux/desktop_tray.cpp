/*
 * Picks the Linux tray icon: a StatusNotifierItem on the session bus when a watcher owns its name
 * and the item can be built, otherwise the GTK tray, whose own failure is the only error returned.
 */
#include "platform/linux/desktop_tray.h"

#include <gio/gio.h>

#include "platform/linux/gtk_tray.h"
#include "platform/linux/sni_tray.h"
#include "runtime/log.h"

namespace zolvik::platform {

Result<std::shared_ptr<DesktopTray>> create_desktop_tray(const TrayOptions& options,
                                                         std::function<void(const TrayEvent&)> handler) {
    // Without a session bus no watcher can exist, so this whole branch is skipped and the GTK tray
    // is built directly.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        std::shared_ptr<DesktopTray> item;
        if (SniTray::watcher_on(bus)) {
            auto built = SniTray::create(bus, options, handler);
            if (built) item = built.value();
            else log::target("zolvik_desktop_lib")->warn("[zolvik/tray] {}; using the XEmbed tray", built.error());
        }
        // The local bus reference is released whether or not the item was built; a failed build
        // falls through to the GTK tray below.
        g_object_unref(bus);
        if (item) return item;
    }
    auto icon = GtkTray::create(options, std::move(handler));
    if (!icon) return std::move(icon).take_error();
    return std::shared_ptr<DesktopTray>(icon.value());
}

}  // namespace zolvik::platform

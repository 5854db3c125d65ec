/*
 * Picks a tray backend. It writes the optional single-colour icon folder, then tries a
 * StatusNotifierItem on the session bus. It falls back to the XEmbed icon when there is no bus, no
 * watcher, or the item fails.
 */
#include "linux/desktop_tray.h"

#include <gio/gio.h>

#include "linux/gtk_tray.h"
#include "linux/sni_tray.h"
#include "linux/tray_icon_folder.h"
#include "runtime/log.h"

namespace zolvik::platform {

Result<std::shared_ptr<DesktopTray>> create_desktop_tray(const TrayOptions& options,
                                                         std::function<void(const TrayEvent&)> handler) {
    std::optional<TrayIconFolder> symbolic;
    if (!options.symbolic_svg.empty()) {
        auto written = write_tray_icon_folder(options.id, options.symbolic_svg);
        // A folder that cannot be written only costs the symbolic icon; the tray is still built.
        if (written) symbolic = written.value();
        else log::target("zolvik_desktop_lib")->warn("[zolvik/tray] {}; the icon keeps its own colours", written.error());
    }
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        std::shared_ptr<DesktopTray> item;
        if (SniTray::watcher_on(bus)) {
            // handler and symbolic are passed by name, not moved, so both remain for the fallback
            // below.
            auto built = SniTray::create(bus, options, handler, symbolic);
            if (built) item = built.value();
            else log::target("zolvik_desktop_lib")->warn("[zolvik/tray] {}; using the XEmbed tray", built.error());
        }
        // This reference is dropped whether or not an item was built.
        g_object_unref(bus);
        if (item) return item;
    }
    auto icon = GtkTray::create(options, std::move(handler), std::move(symbolic));
    if (!icon) return std::move(icon).take_error();
    return std::shared_ptr<DesktopTray>(icon.value());
}

}  // namespace zolvik::platform

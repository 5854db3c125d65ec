#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/dbus_menu.h"
#include "platform/linux/dbus_object.h"
#include "platform/linux/desktop_tray.h"
#include "platform/linux/sni_pixmap.h"

typedef struct _GtkWidget GtkWidget;

namespace zolvik::platform {

//! The tray icon as a StatusNotifierItem on the session bus, for desktops whose panels show only those:
//! the title, the image as a pixmap, a left click (Activate) with its point, and the one-item menu both
//! as a dbusmenu object and, for hosts that ask the item itself, as a GTK menu at the pointer.
class SniTray : public DesktopTray, public DbusObject {
public:
    //! True when a StatusNotifierWatcher owns its name on `bus`.
    static bool watcher_on(GDBusConnection* bus);
    //! Exports the item and registers it with the watcher. Main thread (GDBus calls the item there).
    static Result<std::shared_ptr<SniTray>> create(GDBusConnection* bus, const TrayOptions& options,
                                                   std::function<void(const TrayEvent&)> handler);
    ~SniTray() override;

    std::string id() const override { return options_.id; }
    //! Any thread: the host is told to read the new pixmap.
    Result<void> set_image_png(const std::vector<std::uint8_t>& png) override;
    //! A pixmap is not tinted by the host, so this changes nothing it shows.
    Result<void> set_template(bool) override { return ok(); }
    //! The point of the last left click, which is all a host tells its items.
    std::optional<ShellRect> rect() override;
    //! Registered, and the watcher knows a host that shows items.
    bool shown() override;

    void call(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) override;
    GVariant* property(const char* name) override;
    void menu_item_chosen();

private:
    explicit SniTray(TrayOptions options) : options_(std::move(options)) {}
    void emit(const char* signal);

    TrayOptions options_;
    std::function<void(const TrayEvent&)> handler_;
    std::string bus_name_;
    bool registered_ = false;
    DbusMenu dbus_menu_;
    GtkWidget* menu_ = nullptr;
    std::optional<ShellRect> last_click_;
    std::mutex pixmap_mutex_;  // the image changes on the runtime's threads
    SniPixmap pixmap_;
};

}  // namespace zolvik::platform

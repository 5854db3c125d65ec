#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "linux/dbus_menu.h"
#include "linux/dbus_object.h"
#include "linux/desktop_tray.h"
#include "linux/sni_pixmap.h"
#include "linux/tray_icon_folder.h"

typedef struct _GtkWidget GtkWidget;

namespace zolvik::platform {

//! The tray icon as a StatusNotifierItem on the session bus, for desktops whose panels show only those:
//! the title, the image (a template image as a symbolic icon the host repaints in the panel's text colour,
//! with the pixmap as the fallback for hosts that cannot load it), a left click (Activate) with its point, and the one-item menu both
//! as a dbusmenu object and, for hosts that ask the item itself, as a GTK menu at the pointer.
class SniTray : public DesktopTray, public DbusObject {
public:
    //! True when a StatusNotifierWatcher owns its name on `bus`.
    static bool watcher_on(GDBusConnection* bus);
    //! Exports the item and registers it with the watcher. Main thread (GDBus calls the item there).
    //! `symbolic` is where the template image lies as a named icon; without it the pixmap always serves.
    static Result<std::shared_ptr<SniTray>> create(GDBusConnection* bus, const TrayOptions& options,
                                                   std::function<void(const TrayEvent&)> handler,
                                                   std::optional<TrayIconFolder> symbolic);
    ~SniTray() override;

    std::string id() const override { return options_.id; }
    //! Any thread: the host is told to read the new pixmap.
    Result<void> set_image_png(const std::vector<std::uint8_t>& png) override;
    //! Any thread: a template image is offered by name (the host tints it), any other only as a pixmap.
    Result<void> set_template(bool is_template) override;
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
    std::optional<TrayIconFolder> symbolic_;
    std::mutex image_mutex_;  // the image changes on the runtime's threads; guards pixmap_ and template_
    SniPixmap pixmap_;
    bool template_ = false;
};

}  // namespace zolvik::platform

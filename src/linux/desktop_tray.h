#pragma once

#include <functional>
#include <memory>

#include "platform/shell.h"

namespace zolvik::platform {

//! A tray icon as a Linux backend shows it: the portable icon, plus whether a tray on this desktop
//! actually shows it. Main thread for `shown`.
class DesktopTray : public TrayIcon {
public:
    //! True once a tray host took the icon; false while nobody shows it.
    virtual bool shown() = 0;
};

//! The tray icon on the protocol this desktop speaks: a StatusNotifierItem whenever a
//! StatusNotifierWatcher is on the session bus (panels that show only those have no XEmbed tray), else
//! an XEmbed status icon. An item the watcher refuses falls back to the XEmbed icon. Main thread.
Result<std::shared_ptr<DesktopTray>> create_desktop_tray(const TrayOptions& options,
                                                         std::function<void(const TrayEvent&)> handler);

}  // namespace zolvik::platform

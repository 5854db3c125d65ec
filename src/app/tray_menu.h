#pragma once

#include <memory>
#include <string_view>

#include "state/app.h"

namespace zolvik {

namespace platform {
struct TrayEvent;
class TrayIcon;
}  // namespace platform

inline constexpr const char* kTrayId = "zolvik";
inline constexpr const char* kQuitItemId = "quit";

//! Toggles the popover on a released left click; every other tray event is ignored. Main thread.
void on_tray_event(const AppHandle& app, const platform::TrayEvent& event);

//! Quits on the item "quit". Main thread.
void on_menu_event(const AppHandle& app, std::string_view item_id);

//! The tray icon with the id "zolvik", or none.
std::shared_ptr<platform::TrayIcon> find_tray_icon(App& app);

}  // namespace zolvik

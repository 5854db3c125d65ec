#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "state/app.h"
#include "platform/geometry.h"
#include "platform/window_shape.h"
#include "runtime/json.h"
#include "runtime/runtime.h"

namespace zolvik {

class Controller;

namespace platform {
struct WindowEvent;
}

inline constexpr double kPopoverWidth = 320;
inline constexpr double kPopoverInitialHeight = 260;
inline constexpr double kPopoverMinHeight = 120;
inline constexpr double kPopoverMaxHeight = 640;
//! Gap between the tray icon's bottom edge and the card, in points.
inline constexpr double kPopoverOffsetBelowIcon = 4;
//! Where the popover page draws its card: this far inside the window's top, sides and bottom, with
//! corners of this radius. Only the card shows: without a compositing manager the transparent margin
//! would be drawn black.
inline constexpr platform::WindowShape kPopoverCardShape{8, 10, 16, 18};
//! Used when the window cannot report its own scale factor.
inline constexpr double kFallbackScaleFactor = 2.0;

struct PhysicalPoint {
    std::int64_t x = 0;
    std::int64_t y = 0;
    bool operator==(const PhysicalPoint&) const = default;
};

//! Where the popover's top-left corner goes, in physical pixels, so that the card is centred under the
//! tray icon `icon` (top-left origin) and starts 4 points below it.
PhysicalPoint popover_position(const platform::ShellRect& icon, double scale);

//! Where the popover's top-left corner goes, in physical pixels, so that the whole card (`card`, in
//! points) lies inside the work area of the monitor holding the icon: `popover_position` where the card
//! fits there; opened above the icon when the icon sits in the lower half of its monitor (a panel at the
//! bottom); moved inside the work area where it would cross an edge. `screens` are the shell's (points,
//! bottom-left origin); with none, `popover_position` alone.
PhysicalPoint place_popover(const platform::ShellRect& icon, double scale, platform::Size card,
                            const std::vector<platform::Screen>& screens);

//! Builds the popover when missing, places it under the tray icon (`icon_rect`, or the tray's own
//! rectangle when none is given, or the panel's corner when the tray has none either), shows and focuses it and starts the account refresh. Any thread:
//! the window work runs on the main thread.
void show_popover(const AppHandle& app, std::optional<platform::ShellRect> icon_rect = std::nullopt);

//! Hides the popover at once and schedules its teardown. Any thread.
void hide_popover(const AppHandle& app);

//! After the teardown delay, destroys the popover when no show happened since `generation` and it is
//! still hidden.
Task<void> popover_teardown_task(AppHandle app, std::uint64_t generation);

//! Hides the popover when it loses focus while its page's menu is closed.
void on_popover_window_event(const AppHandle& app, const platform::WindowEvent& event);

//! Command bodies.
Json resize_popover_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);
Json popover_menu_open_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);

}  // namespace zolvik

#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "state/app.h"
#include "platform/geometry.h"
#include "platform/window_shape.h"
#include "runtime/json.h"

namespace zolvik {

class Controller;

namespace platform {
class Window;
}

inline constexpr double kIslandInitialWidth = 300;
inline constexpr double kIslandInitialHeight = 82;
//! Lift above the visible frame's bottom when nothing reserves space at the screen's edges.
inline constexpr double kIslandLift = 70;
//! Reserved space smaller than this counts as none.
inline constexpr double kReservedSpaceTolerance = 0.5;
inline constexpr double kIslandMinWidth = 120;
inline constexpr double kIslandMaxWidth = 640;
inline constexpr double kIslandMinHeight = 82;
inline constexpr double kIslandMaxHeight = 420;
//! Size changes smaller than this in both dimensions are not applied.
inline constexpr double kIslandResizeThreshold = 0.5;
//! Where the island page draws its pill: this far inside the window's top, sides and bottom, with
//! corners of this radius. Only the pill shows: desktops without a compositing manager draw the
//! transparent margin black, and the web view leaves traces of earlier frames in it.
inline constexpr platform::WindowShape kIslandPillShape{16, 16, 18, 24};

//! The screen whose frame holds `pointer` (half-open on each axis), else the first; nothing when there
//! are no screens.
std::optional<platform::Screen> screen_under(const std::vector<platform::Screen>& screens, platform::Point pointer);

//! 0 when the visible frame leaves reserved space at the bottom, left or right, else the lift.
double island_lift(const platform::Screen& screen);

//! The island's frame at the bottom centre of `screen`, keeping `current`'s size (bottom-left origin).
platform::Rect island_frame_on(const platform::Screen& screen, const platform::Rect& current);

//! The frame after a resize to an even width at or above `width`, keeping the horizontal centre and the
//! bottom edge; nothing when the size would change by less than the threshold.
std::optional<platform::Rect> island_resized_frame(const platform::Rect& current, double width, double height);

//! Moves the island to the bottom centre of the screen under the pointer. Main thread only.
void place_island(const AppHandle& app, platform::Window& window);
//! Accepts mouse events again and brings the island to the front without focusing it.
void show_island(platform::Window& window);
//! Sets the island's size with `island_resized_frame`.
void resize_island_centred(platform::Window& window, double width, double height);
//! Orders the island out, keeping its window and page alive. Any thread: queued to the main thread.
void hide_island_window(const AppHandle& app);

//! Command body: limits the requested size and resizes the island when it exists.
Json resize_island_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);

}  // namespace zolvik

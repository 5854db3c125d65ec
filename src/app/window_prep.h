#pragma once

#include <cstdint>

namespace zolvik::platform {
class Window;
}

namespace zolvik {

//! The status-window level that floats the popover and the island above ordinary windows.
inline constexpr int kFloatingWindowLevel = 25;
//! On every workspace (1), stationary (16), out of window cycling (64), beside full-screen windows (256).
inline constexpr std::uint64_t kFloatingCollectionBehavior = 1 + 16 + 64 + 256;
//! Sharing type "none": kept out of screen sharing and recordings where the display server allows it.
inline constexpr int kSharingNone = 0;

//! Floats a window on every workspace, keeps it out of screen sharing and keeps it on screen when the
//! program is not active. Main thread.
void prepare_window(platform::Window& window);

}  // namespace zolvik

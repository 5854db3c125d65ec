#pragma once

#include <cstdint>
#include <memory>

#include "runtime/result.h"

namespace zolvik::platform {
class Shell;
class Window;
struct WindowOptions;
}  // namespace zolvik::platform

namespace zolvik {

struct App;

//! The status-window level that floats the popover and the island above ordinary windows.
inline constexpr int kFloatingWindowLevel = 25;
//! On every workspace (1), stationary (16), out of window cycling (64), beside full-screen windows (256).
inline constexpr std::uint64_t kFloatingCollectionBehavior = 1 + 16 + 64 + 256;
//! Sharing type "none": kept out of screen sharing and recordings where the display server allows it.
inline constexpr int kSharingNone = 0;

//! Floats a window on every workspace, keeps it out of screen sharing and keeps it on screen when the
//! program is not active. Main thread. When the window stays shareable, the first time in the run of `app`
//! is logged.
void prepare_window(App& app, platform::Window& window);

//! A floating window as `find_or_build_floating_window` found it.
struct FloatingWindow {
    std::shared_ptr<platform::Window> window;
    //! True when it did not exist and was built just now.
    bool built = false;
};

//! The window labelled `options.label`; when there is none it is built, and prepare_window is queued for
//! it on the main thread. The build's error when building fails.
Result<FloatingWindow> find_or_build_floating_window(const std::shared_ptr<App>& app,
                                                    const platform::WindowOptions& options);

}  // namespace zolvik

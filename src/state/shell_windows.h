#pragma once

#include <optional>

#include "platform/geometry.h"
#include "state/app.h"

namespace zolvik {

//! The shell's windows and indicators as the layers beneath the shell reach them: the session shows and
//! hides the popover and the island, the controller follows a phase with the tray image and the Escape
//! shortcut. The shell installs its implementation in the application handle before set-up; without one
//! every call does nothing, so the lower layers run alone in their tests.
class ShellWindows {
public:
    virtual ~ShellWindows() = default;

    //! Shows the popover, under the tray icon's frame when one is given (any thread).
    virtual void show_popover(const AppHandle& app, std::optional<platform::ShellRect> icon_rect) = 0;
    //! Hides the popover and schedules its teardown (any thread).
    virtual void hide_popover(const AppHandle& app) = 0;
    //! Opens the onboarding window (any thread).
    virtual void show_onboarding(const AppHandle& app) = 0;
    //! Makes sure the island exists; places and shows it when it is not visible. Main thread.
    virtual void create_island(const AppHandle& app) = 0;
    //! Destroys the island window. Main thread.
    virtual void hide_island(const AppHandle& app) = 0;
    //! Hides the island without destroying it (any thread: it queues its work).
    virtual void hide_island_window(const AppHandle& app) = 0;
    //! Lets mouse events pass through the island (while finishing). Main thread.
    virtual void set_island_click_through(const AppHandle& app, bool through) = 0;
    //! Registers (true) or releases (false) the global Escape shortcut. Main thread.
    virtual void set_escape_armed(const AppHandle& app, bool armed) = 0;
    //! The tray image for a busy or idle phase (any thread: the tray handle queues its calls).
    virtual void set_tray_phase(App& app, bool busy) = 0;
};

//! The installed implementation, or one that does nothing.
ShellWindows& shell_windows(const App& app);

}  // namespace zolvik

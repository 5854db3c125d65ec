/*
 * Adapts the free window functions to the ShellWindows interface: each override passes its
 * arguments unchanged to the `zolvik::` function of the same name. The explicit namespace matters,
 * because an unqualified call inside a member would find the member itself and recurse.
 * `app_shell_windows` hands out one instance that lives for the whole program, which the
 * application handle keeps as `windows`.
 */
#include "app/app_shell_windows.h"

#include "app/indicators.h"
#include "app/island.h"
#include "app/popover.h"
#include "app/startup_steps.h"

namespace zolvik {

namespace {

class AppShellWindows final : public ShellWindows {
public:
    void show_popover(const AppHandle& app, std::optional<platform::ShellRect> icon_rect) override {
        zolvik::show_popover(app, icon_rect);
    }
    void hide_popover(const AppHandle& app) override { zolvik::hide_popover(app); }
    void show_onboarding(const AppHandle& app) override { zolvik::show_onboarding(app); }
    void create_island(const AppHandle& app) override { zolvik::create_island(app); }
    void hide_island(const AppHandle& app) override { zolvik::hide_island(app); }
    void hide_island_window(const AppHandle& app) override { zolvik::hide_island_window(app); }
    void set_island_click_through(const AppHandle& app, bool through) override {
        zolvik::set_island_click_through(app, through);
    }
    void set_escape_armed(const AppHandle& app, bool armed) override { zolvik::set_escape_armed(app, armed); }
    void set_tray_phase(App& app, bool busy) override { zolvik::set_tray_phase(app, busy); }
};

}  // namespace

// The function-local static is built on the first call and never destroyed before exit, so a
// handle may keep the returned reference or its address for the rest of the run.
ShellWindows& app_shell_windows() {
    static AppShellWindows windows;
    return windows;
}

}  // namespace zolvik

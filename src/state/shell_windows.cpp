/*
 * Supplies a ShellWindows whose every call does nothing. The lookup hands out either the
 * implementation installed in the application handle or that fallback.
 */
#include "state/shell_windows.h"

namespace zolvik {

namespace {

class NoShellWindows final : public ShellWindows {
public:
    void show_popover(const AppHandle&, std::optional<platform::ShellRect>) override {}
    void hide_popover(const AppHandle&) override {}
    void show_onboarding(const AppHandle&) override {}
    void create_island(const AppHandle&) override {}
    void hide_island(const AppHandle&) override {}
    void hide_island_window(const AppHandle&) override {}
    void set_island_click_through(const AppHandle&, bool) override {}
    void set_escape_armed(const AppHandle&, bool) override {}
    void set_tray_phase(App&, bool) override {}
};

}  // namespace

ShellWindows& shell_windows(const App& app) {
    // The fallback holds no state, so one static instance serves every application handle.
    static NoShellWindows none;
    return app.windows ? *app.windows : none;
}

}  // namespace zolvik

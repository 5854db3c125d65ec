#include "app/indicators.h"
#include "platform/shell.h"

namespace zolvik {

void create_island(const AppHandle& app) {
    auto& shell = *app->shell;
    auto window = shell.window("island");
    if (!window) {
        platform::WindowOptions options;
        options.label = "island";
        options.page = "island.html";
        options.title = "Zolvik";
        options.inner_size = {320, 82};
        options.decorations = false;
        options.transparent = true;
        options.resizable = false;
        options.always_on_top = true;
        options.focused = false;
        options.visible = false;
        options.skip_taskbar = true;
        options.shadow = false;
        options.visible_on_all_workspaces = true;
        options.panel = true;
        auto built = shell.create_window(options);
        if (!built) return;
        window = built.value();
    }
    auto visible = window->is_visible();
    if (visible && visible.value()) return;
    window->set_ignores_mouse_events(false);
    window->order_front_regardless();
}

void hide_island(const AppHandle& app) {
    if (auto window = app->shell->window("island")) (void)window->destroy();
}

void set_island_click_through(const AppHandle& app, bool through) {
    if (auto window = app->shell->window("island")) window->set_ignores_mouse_events(through);
}

}  // namespace zolvik

/*
 * Creates, places, shows, resizes and hides the floating island panel. Pure geometry helpers pick
 * the screen under the pointer, compute a bottom-centred frame with an optional lift, and compute
 * a centred resize; the window functions apply their results. create_island builds the panel
 * hidden when it is missing, then queues placement ahead of showing on the main thread, so it
 * appears already under the pointer. Every function looks the window up through the shell by the
 * island label.
 */
#include "app/island.h"

#include <algorithm>
#include <cmath>

#include "app/indicators.h"
#include "app/window_prep.h"
#include "platform/shell.h"
#include "runtime/log.h"

namespace zolvik {
namespace {

constexpr const char* kIslandLabel = "island";

platform::WindowOptions island_options() {
    platform::WindowOptions options;
    options.label = kIslandLabel;
    options.page = "island.html";
    options.title = kProductName;
    options.inner_size = {kIslandInitialWidth, kIslandInitialHeight};
    // Built hidden so that it is placed under the pointer before anyone sees it.
    options.visible = false;
    options.focused = false;
    options.panel = true;
    return options;
}

}  // namespace

std::optional<platform::Screen> screen_under(const std::vector<platform::Screen>& screens, platform::Point pointer) {
    for (const auto& screen : screens) {
        const auto& f = screen.frame;
        // The test is half-open: a pointer at x = f.x + f.width belongs to the screen to the
        // right, not this one.
        if (f.x <= pointer.x && pointer.x < f.x + f.width && f.y <= pointer.y && pointer.y < f.y + f.height)
            return screen;
    }
    // When no screen holds the pointer, such as a gap between monitors, the first screen is used.
    if (screens.empty()) return std::nullopt;
    return screens.front();
}

double island_lift(const platform::Screen& screen) {
    const auto& f = screen.frame;
    const auto& v = screen.visible_frame;
    // The visible frame is inset from the full frame by more than the tolerance at the bottom,
    // left or right, so something reserves space there and the island sits directly on the visible
    // bottom. The top edge is not checked.
    if (v.y > f.y + kReservedSpaceTolerance) return 0;
    if (v.x > f.x + kReservedSpaceTolerance) return 0;
    if (v.width < f.width - kReservedSpaceTolerance) return 0;
    return kIslandLift;
}

platform::Rect island_frame_on(const platform::Screen& screen, const platform::Rect& current) {
    const auto& v = screen.visible_frame;
    // Example: a visible frame at x=0 with width 1440 and an island 300 wide gives x = round(570)
    // = 570; y is the visible bottom plus the lift.
    return {std::round(v.x + (v.width - current.width) * 0.5), v.y + island_lift(screen), current.width,
            current.height};
}

std::optional<platform::Rect> island_resized_frame(const platform::Rect& current, double width, double height) {
    // The width is rounded up to an even number, e.g. 301 becomes 302, so that with an even
    // current width the half-difference below is a whole number.
    double even = std::ceil(width / 2) * 2;
    if (std::abs(current.width - even) < kIslandResizeThreshold &&
        std::abs(current.height - height) < kIslandResizeThreshold)
        return std::nullopt;
    // Shifting x by half the width change keeps the centre. y is unchanged, so with the
    // bottom-left origin the bottom edge stays put and height changes go upwards.
    return platform::Rect{current.x + (current.width - even) * 0.5, current.y, even, height};
}

void place_island(const AppHandle& app, platform::Window& window) {
    auto& shell = *app->shell;
    if (!shell.on_main_thread()) return;
    auto screen = screen_under(shell.screens(), shell.mouse_location());
    if (!screen) return;
    window.set_frame(island_frame_on(*screen, window.frame()), false);
}

void show_island(platform::Window& window) {
    window.set_ignores_mouse_events(false);
    window.order_front_regardless();
}

void resize_island_centred(platform::Window& window, double width, double height) {
    if (auto frame = island_resized_frame(window.frame(), width, height)) window.set_frame(*frame, true);
}

void create_island(const AppHandle& app) {
    auto& shell = *app->shell;
    auto found = find_or_build_floating_window(app, island_options());
    if (!found) {
        log::target("zolvik_desktop_lib::mac::panel")->error("[zolvik/ui] island panel: {}", found.error());
        return;
    }
    auto window = found.value().window;
    // Level, behaviour and pill shape are set only on a freshly built window; a window that was
    // found keeps what it had.
    if (found.value().built) {
        window->set_level(kFloatingWindowLevel);
        window->set_hides_on_deactivate(false);
        window->set_collection_behavior(kFloatingCollectionBehavior);
        window->set_shape(kIslandPillShape);
    }
    auto visible = window->is_visible();
    // An island that is already visible stays where it is; a failed visibility query falls through
    // and re-places it.
    if (visible && visible.value()) return;
    std::weak_ptr<platform::Window> weak = window;
    // Placement and showing are queued as two separate main-thread tasks in this order, so the
    // frame is set before the window is ordered front. The weak references let a window destroyed
    // in between skip both.
    shell.run_on_main([app, weak] {
        if (auto w = weak.lock()) place_island(app, *w);
    });
    shell.run_on_main([weak] {
        if (auto w = weak.lock()) show_island(*w);
    });
}

void hide_island(const AppHandle& app) {
    if (auto window = app->shell->window(kIslandLabel)) (void)window->destroy();
}

void set_island_click_through(const AppHandle& app, bool through) {
    if (auto window = app->shell->window(kIslandLabel)) window->set_ignores_mouse_events(through);
}

void hide_island_window(const AppHandle& app) {
    app->shell->run_on_main([app] {
        if (auto window = app->shell->window(kIslandLabel)) window->order_out();
    });
}

Json resize_island_command(const AppHandle& app, const std::shared_ptr<Controller>&, const Json& args) {
    // Example: a requested width of 900 becomes 640, and a height of 10 becomes 82.
    double width = std::min(std::max(args.at("width").get<double>(), kIslandMinWidth), kIslandMaxWidth);
    double height = std::min(std::max(args.at("height").get<double>(), kIslandMinHeight), kIslandMaxHeight);
    auto& shell = *app->shell;
    // The queued task looks the window up again, because it may be gone by the time it runs.
    if (!shell.window(kIslandLabel)) return nullptr;
    shell.run_on_main([app, width, height] {
        if (auto window = app->shell->window(kIslandLabel)) resize_island_centred(*window, width, height);
    });
    return nullptr;
}

}  // namespace zolvik

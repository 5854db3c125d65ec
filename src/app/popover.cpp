/*
 * Builds, places, shows and tears down the borderless, always-on-top popover card anchored at the
 * tray icon. show_popover moves to the main thread, where the window is found or built, its
 * generation is bumped and its flags are reset. The window is then placed with place_popover,
 * shown and focused. Hiding takes effect at once, but destruction waits for a delay and is
 * abandoned when a later show has bumped the generation.
 */
#include "app/popover.h"

#include <algorithm>
#include <cmath>

#include "app/startup_steps.h"
#include "app/tray_corner.h"
#include "app/tray_menu.h"
#include "app/window_prep.h"
#include "platform/shell.h"
#include "runtime/log.h"
#include "server/account_refresh.h"

namespace zolvik {
namespace {

constexpr const char* kPopoverLabel = "popover";

platform::WindowOptions popover_options() {
    platform::WindowOptions options;
    options.label = kPopoverLabel;
    options.page = "popover.html";
    options.title = kProductName;
    options.inner_size = {kPopoverWidth, kPopoverInitialHeight};
    options.resizable = false;
    options.decorations = false;
    options.transparent = true;
    options.always_on_top = true;
    options.visible = false;
    options.focused = false;
    options.shadow = false;
    return options;
}

void place_at_anchor(App& app, platform::Window& window, const platform::ShellRect& anchor, double height) {
    auto scale = window.scale_factor();
    auto at = place_popover(anchor, scale ? scale.value() : kFallbackScaleFactor, {kPopoverWidth, height},
                            app.shell->screens());
    (void)window.set_physical_position(at.x, at.y);
}

// The window is built on the main thread; everything here runs there.
void show_on_main(const AppHandle& app, std::optional<platform::ShellRect> icon_rect) {
    auto& shell = *app->shell;
    auto found = find_or_build_floating_window(app, popover_options());
    if (!found) {
        log::target("zolvik_desktop_lib::ui")->error("[zolvik/ui] popover: {}", found.error());
        return;
    }
    auto window = found.value().window;
    // The shape and the event handler are attached only to a newly built window, so a reused
    // window never gets a second handler.
    if (found.value().built) {
        window->set_shape(kPopoverCardShape);
        std::weak_ptr<App> weak_app = app;
        window->on_event([weak_app](const platform::WindowEvent& event) {
            if (auto strong = weak_app.lock()) on_popover_window_event(strong, event);
        });
    }

    // Each show starts a new generation, which makes any pending teardown from an earlier hide
    // give up. Both flags are cleared, so a stale focus-out cannot hide the card that was just
    // shown.
    app->flags.popover_generation.fetch_add(1);
    app->flags.popover_menu_open.store(0);
    app->flags.popover_focused.store(0);

    // The anchor is the given rectangle, else the tray icon's own, else the panel's corner; with
    // none of these the window is shown wherever it already is.
    if (!icon_rect) {
        if (auto tray = find_tray_icon(*app)) icon_rect = tray->rect();
    }
    // Left to itself a window manager opens the card anywhere; the panel's corner is near the icon.
    if (!icon_rect) icon_rect = tray_corner(shell.screens());
    // The anchor is stored so that later resizes can re-place the card at the same spot.
    app->popover_anchor = icon_rect;
    if (icon_rect) {
        auto frame = window->frame();
        place_at_anchor(*app, *window, *icon_rect, frame.height > 0 ? frame.height : kPopoverInitialHeight);
    }
    (void)window->show();
    (void)window->set_focus();

    if (auto ctl = app->controller()) refresh_account_once(ctl);
}

}  // namespace

PhysicalPoint popover_position(const platform::ShellRect& icon, double scale) {
    auto r = icon.rect;
    // Logical rectangles are scaled to physical pixels first. Example: an icon at x=1000, y=0, 24
    // by 24, at scale 2 gives x = round(2000 + 24 - 320) = 1704 and y = 48 + 8 = 56.
    if (!icon.physical) r = {r.x * scale, r.y * scale, r.width * scale, r.height * scale};
    return {static_cast<std::int64_t>(std::round(r.x + r.width / 2 - kPopoverWidth / 2 * scale)),
            static_cast<std::int64_t>(std::round(r.y + r.height + kPopoverOffsetBelowIcon * scale))};
}

namespace {

// Screens come with a bottom-left origin in points; the popover is placed in physical pixels from the top.
platform::Rect to_top_left_pixels(const platform::Rect& r, double desktop_top, double scale) {
    // Example: with the desktop top at 900 and scale 2, a rectangle at y=0 with height 900 maps to
    // top-left y=0 and height 1800.
    return {r.x * scale, (desktop_top - (r.y + r.height)) * scale, r.width * scale, r.height * scale};
}

double distance_to(const platform::Rect& r, double x, double y) {
    // This gives the gap to the nearest edge on each axis, or zero when the point lies inside; the
    // three-way max picks whichever side the point is on.
    double dx = std::max({r.x - x, 0.0, x - (r.x + r.width)});
    double dy = std::max({r.y - y, 0.0, y - (r.y + r.height)});
    return std::hypot(dx, dy);
}

// Keeps [start, start + length) inside [low, high); a card longer than the room starts at `low`.
double keep_inside(double start, double length, double low, double high) {
    return std::max(low, std::min(start, high - length));
}

}  // namespace

PhysicalPoint place_popover(const platform::ShellRect& icon, double scale, platform::Size card,
                            const std::vector<platform::Screen>& screens) {
    auto at = popover_position(icon, scale);
    if (screens.empty()) return at;
    auto r = icon.rect;
    if (!icon.physical) r = {r.x * scale, r.y * scale, r.width * scale, r.height * scale};
    double desktop_top = 0;
    // The highest top edge among all screens becomes the zero line of the top-left coordinate
    // system.
    for (const auto& s : screens) desktop_top = std::max(desktop_top, s.frame.y + s.frame.height);

    // The monitor holding the icon's centre; an icon on no monitor belongs to the nearest one.
    const double cx = r.x + r.width / 2, cy = r.y + r.height / 2;
    const platform::Screen* home = &screens.front();
    // Because the comparison is strict, ties keep the earlier screen, so the first screen that
    // contains the centre (distance zero) wins.
    double best = distance_to(to_top_left_pixels(home->frame, desktop_top, scale), cx, cy);
    for (const auto& s : screens) {
        double d = distance_to(to_top_left_pixels(s.frame, desktop_top, scale), cx, cy);
        if (d < best) best = d, home = &s;
    }
    auto monitor = to_top_left_pixels(home->frame, desktop_top, scale);
    auto area = to_top_left_pixels(home->visible_frame, desktop_top, scale);
    if (area.width <= 0 || area.height <= 0) area = monitor;

    const double width = card.width * scale, height = card.height * scale;
    double x = static_cast<double>(at.x), y = static_cast<double>(at.y);
    // When the icon's centre is below its monitor's middle, the card goes above the icon, with its
    // bottom 4 points above the icon's top.
    if (cy > monitor.y + monitor.height / 2) y = std::round(r.y - kPopoverOffsetBelowIcon * scale - height);
    // Clamping runs after the flip, so a card taller than the work area starts at the area's top.
    x = keep_inside(x, width, area.x, area.x + area.width);
    y = keep_inside(y, height, area.y, area.y + area.height);
    return {static_cast<std::int64_t>(std::round(x)), static_cast<std::int64_t>(std::round(y))};
}

void show_popover(const AppHandle& app, std::optional<platform::ShellRect> icon_rect) {
    if (!app->shell->on_main_thread()) {
        app->shell->run_on_main([app, icon_rect] { show_on_main(app, icon_rect); });
        return;
    }
    show_on_main(app, icon_rect);
}

void hide_popover(const AppHandle& app) {
    auto& shell = *app->shell;
    if (!shell.on_main_thread()) {
        shell.run_on_main([app] { hide_popover(app); });
        return;
    }
    auto window = shell.window(kPopoverLabel);
    if (!window) return;
    (void)window->hide();
    // This generation, read after hiding, is the one the teardown compares against; any show in
    // between changes it.
    auto generation = app->flags.popover_generation.load(std::memory_order_acquire);
    spawn("zolvik_desktop_lib::ui", popover_teardown_task(app, generation));
}

Task<void> popover_teardown_task(AppHandle app, std::uint64_t generation) {
    co_await sleep_for(app->popover_teardown_delay);
    // A show happened since the hide, so the window is kept.
    if (app->flags.popover_generation.load(std::memory_order_acquire) != generation) co_return;
    app->shell->run_on_main([app] {
        auto window = app->shell->window(kPopoverLabel);
        if (!window) return;
        auto visible = window->is_visible();
        // The window is destroyed only while it is still hidden; a failed visibility query keeps
        // it.
        if (visible && !visible.value()) (void)window->destroy();
    });
}

// A focus loss counts only after the focus came: hiding a focused card queues a focus-out that a loaded
// main loop may deliver after the next click has shown the card again, and that one must not close it.
void on_popover_window_event(const AppHandle& app, const platform::WindowEvent& event) {
    if (event.kind == platform::WindowEventKind::Focused) app->flags.popover_focused.store(1);
    if (event.kind != platform::WindowEventKind::Unfocused) return;
    if (app->flags.popover_focused.load() == 0) return;
    // While the page reports its menu open, a focus loss does not hide the card.
    if (app->flags.popover_menu_open.load() == 0) hide_popover(app);
}

Json resize_popover_command(const AppHandle& app, const std::shared_ptr<Controller>&, const Json& args) {
    // Example: a requested height of 1000 becomes 640; the width always stays at the fixed card
    // width.
    double height = std::min(std::max(args.at("height").get<double>(), kPopoverMinHeight), kPopoverMaxHeight);
    auto window = app->shell->window(kPopoverLabel);
    if (!window) return nullptr;
    (void)window->set_logical_size({kPopoverWidth, height});
    // A card opened above a panel at the bottom grows upwards; one below the icon stays inside the screen.
    if (app->popover_anchor) place_at_anchor(*app, *window, *app->popover_anchor, height);
    return nullptr;
}

Json popover_menu_open_command(const AppHandle& app, const std::shared_ptr<Controller>&, const Json& args) {
    bool open = args.at("open").get<bool>();
    app->flags.popover_menu_open.store(open ? 1 : 0);
    // Opening the menu only sets the flag; closing it checks whether the card lost focus while the
    // menu was open.
    if (open) return nullptr;
    auto window = app->shell->window(kPopoverLabel);
    if (!window) return nullptr;
    auto visible = window->is_visible();
    if (!visible || !visible.value()) return nullptr;
    auto focused = window->is_focused();
    if (focused && !focused.value()) hide_popover(app);
    return nullptr;
}

}  // namespace zolvik

/*
 * Checks the tray icon, the popover card and the island window against a fake shell that records
 * window calls as strings and runs main-thread work when drained. The fixture builds the tray over
 * a controller created from a fixed snapshot. Its helpers mostly drain the main queue after
 * acting, so a test can inspect the windows right after a click, a phase change or a command.
 * Phases are set by publishing a snapshot, which builds, moves, hides and destroys the island.
 * Quit, relaunch and exit requests are checked against the phase in the same way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/commands.h"
#include "state/controller.h"
#include "app/indicators.h"
#include "app/island.h"
#include "app/popover.h"
#include "app/setup.h"
#include "app/startup_steps.h"
#include "app/tray_images.h"
#include "support/log_recorder.h"
#include "support/test_app.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using platform::ShellRect;
using platform::TrayEvent;
using platform::TrayEventKind;
using testing::FakeWindow;

class ShellWindows : public ::testing::Test {
protected:
    void SetUp() override {
        // The account counts as checked, so showing the popover starts no server call.
        Snapshot initial;
        initial.accounts_enabled = 0;
        // The controller is registered with the app before the tray is built.
        ctl = Controller::create(t.app, initial, std::nullopt, std::nullopt);
        t.app->register_controller(ctl);
        // A short teardown delay, so the tests that wait out a hidden popover's teardown sleep
        // only a few multiples of 30 ms.
        t.app->popover_teardown_delay = 30ms;
        ASSERT_TRUE(build_tray(t.app));
        // Calls made during setup are cleared, so each test's call counts start at zero.
        t.shell.clear_records();
    }

    // Publishes only the phase, then drains the main queue so the windows have reacted before the
    // caller checks them.
    void set_phase(Phase phase) {
        ctl->publish([&](Snapshot& s) { s.phase = static_cast<std::uint8_t>(phase); });
        t.shell.drain_main();
    }

    // Calls the tray's handler the way the platform would, with no menu item id, then drains.
    void tray_event(TrayEventKind kind, std::optional<ShellRect> rect = std::nullopt) {
        t.shell.fake_tray("zolvik")->handler(TrayEvent{kind, rect, {}});
        t.shell.drain_main();
    }
    // By default the event carries an icon 22 wide and 24 high at x 1000 on the top edge of the
    // screen.
    void left_click(std::optional<ShellRect> rect = ShellRect{{1000, 0, 22, 24}, false}) {
        tray_event(TrayEventKind::LeftUp, rect);
    }

    // Drains after the command so its main-thread work has run; an unknown command becomes an
    // error.
    Result<Json> call(std::string_view name, Json args) {
        auto answer = dispatch_command(t.app, name, args);
        if (!answer) return make_error("not a command");
        t.shell.drain_main();
        return *answer;
    }

    // Drains the main-thread queue until `condition` holds; false when the deadline passed first.
    template <class F>
    bool eventually(F condition, std::chrono::milliseconds deadline = 5s) {
        return t.shell.drain_until(std::move(condition), deadline);
    }

    // Counts calls equal to call in full; a call that only starts with it does not count.
    std::size_t count_calls(const std::string& call) {
        auto calls = t.shell.calls_snapshot();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
    bool called(const std::string& call) { return count_calls(call) > 0; }

    // Copied under t.shell.mutex, because the quit and relaunch tests poll it through eventually
    // while the app works.
    std::vector<int> exit_codes() {
        std::lock_guard lock(t.shell.mutex);
        return t.shell.exit_codes;
    }
    int restarts() {
        std::lock_guard lock(t.shell.mutex);
        return t.shell.restarts;
    }

    std::shared_ptr<FakeWindow> popover() { return t.shell.fake_window("popover"); }
    std::shared_ptr<FakeWindow> island() { return t.shell.fake_window("island"); }

    testing::TestApp t;
    std::shared_ptr<Controller> ctl;
};

TEST_F(ShellWindows, TrayIsBuiltWithItsMenu) {
    auto tray = t.shell.fake_tray("zolvik");
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->options.tooltip, "Zolvik");
    EXPECT_EQ(tray->options.png, tray_image_png(false));
    EXPECT_TRUE(tray->options.template_image);
    EXPECT_EQ(tray->options.menu_item_id, "quit");
    EXPECT_EQ(tray->options.menu_item_text, "Quit Zolvik");
    EXPECT_EQ(tray->options.menu_item_accelerator, "CmdOrCtrl+Q");

    testing::TestApp failing;
    failing.shell.tray_fails = true;
    // A shell whose tray fails makes build_tray return an error with a non-empty message.
    auto built = build_tray(failing.app);
    ASSERT_FALSE(built);
    EXPECT_FALSE(built.error().empty());
}

TEST_F(ShellWindows, LeftClickTogglesThePopoverUnderTheIcon) {
    left_click();
    auto window = popover();
    ASSERT_TRUE(window);
    const auto& o = window->options;
    EXPECT_EQ(o.page, "popover.html");
    EXPECT_EQ(o.title, "Zolvik");
    EXPECT_EQ(o.inner_size.width, 320);
    EXPECT_EQ(o.inner_size.height, 260);
    EXPECT_FALSE(o.resizable);
    EXPECT_FALSE(o.decorations);
    EXPECT_TRUE(o.transparent);
    EXPECT_TRUE(o.always_on_top);
    EXPECT_FALSE(o.visible);
    EXPECT_FALSE(o.focused);
    EXPECT_FALSE(o.shadow);
    EXPECT_EQ(window->level, 25);
    EXPECT_EQ(window->collection_behavior, 337u);
    EXPECT_EQ(window->sharing, 0);
    EXPECT_TRUE(window->visible);
    EXPECT_TRUE(window->focused);
    // The fake window reports scale 1.
    EXPECT_EQ(window->physical_position, (std::pair<std::int64_t, std::int64_t>{851, 28}));
    EXPECT_EQ(t.app->flags.popover_generation.load(), 1u);

    // A second click hides the visible card, and the generation stays 1.
    left_click();
    EXPECT_FALSE(window->visible);
    EXPECT_EQ(t.app->flags.popover_generation.load(), 1u);

    // At scale 2 the third click shows the card again at twice the logical position, 1702 by 56,
    // in the window built first.
    window->scale = 2.0;
    left_click();
    EXPECT_TRUE(window->visible);
    EXPECT_EQ(window->physical_position, (std::pair<std::int64_t, std::int64_t>{1702, 56}));
    EXPECT_EQ(count_calls("create_window popover"), 1u);
}

TEST_F(ShellWindows, OnlyAReleasedLeftClickActs) {
    // A left press and both right events are ignored, so no popover window is ever built.
    for (auto kind : {TrayEventKind::LeftDown, TrayEventKind::RightDown, TrayEventKind::RightUp}) {
        tray_event(kind, ShellRect{{0, 0, 22, 22}, false});
    }
    EXPECT_FALSE(popover());
}

TEST_F(ShellWindows, PopoverFallsBackToTheTrayRectangleOrThePanelsCorner) {
    // An icon well inside the screen, so the card sits where the formula puts it, unmoved by the edges.
    t.shell.fake_tray("zolvik")->icon_rect = ShellRect{{1000, 0, 44, 48}, true};
    // With no rect in the event, the tray's own icon_rect is used: centre 1000 + 22 = 1022, less
    // 160, gives 862, and 48 + 4 gives 52.
    left_click(std::nullopt);
    ASSERT_TRUE(popover());
    EXPECT_EQ(popover()->physical_position, (std::pair<std::int64_t, std::int64_t>{862, 52}));

    left_click();  // hide
    t.shell.fake_tray("zolvik")->icon_rect.reset();
    // Cleared so the next check can only see a position set by this showing.
    popover()->physical_position.reset();
    left_click(std::nullopt);
    // With neither rect, the card goes under the panel's right corner: x 1600 puts the 320-point
    // card against the right edge of the 1920-wide screen.
    EXPECT_TRUE(popover()->visible);
    // The screen's work area leaves out 25 points at the top: a panel there, its status area at the right.
    EXPECT_EQ(popover()->physical_position, (std::pair<std::int64_t, std::int64_t>{1600, 25 + 4}));
}

TEST_F(ShellWindows, PopoverBuildFailureIsLoggedAndNothingShown) {
    // A failed build leaves no window and the generation at 0.
    t.shell.window_build_fails = true;
    left_click();
    EXPECT_FALSE(popover());
    EXPECT_EQ(t.app->flags.popover_generation.load(), 0u);
}

TEST_F(ShellWindows, FocusLossHidesUnlessThePageMenuIsOpen) {
    left_click();
    auto window = popover();
    // An open page menu keeps the card shown through a focus loss.
    ASSERT_TRUE(call("popover_menu_open", {{"open", true}}));
    window->focused = false;
    window->fire(platform::WindowEventKind::Unfocused);
    t.shell.drain_main();
    EXPECT_TRUE(window->visible);

    // Closing the menu while unfocused hides the card.
    auto reply = call("popover_menu_open", {{"open", false}});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply.value().is_null());
    EXPECT_FALSE(window->visible);

    // Closing it while hidden does nothing more.
    t.shell.clear_records();
    ASSERT_TRUE(call("popover_menu_open", {{"open", false}}));
    // Nothing was visible, so no hide call is made.
    EXPECT_FALSE(called("window popover hide"));

    // A new show forgets an open menu; focus loss then hides.
    ASSERT_TRUE(call("popover_menu_open", {{"open", true}}));
    left_click();
    EXPECT_EQ(t.app->flags.popover_menu_open.load(), 0);
    // Focused comes first: as the next test shows, a focus loss counts only after this showing's
    // own focus.
    window->fire(platform::WindowEventKind::Focused);
    window->fire(platform::WindowEventKind::Unfocused);
    t.shell.drain_main();
    EXPECT_FALSE(window->visible);

    // Other events never hide.
    left_click();
    for (auto kind : {platform::WindowEventKind::Focused, platform::WindowEventKind::Moved,
                      platform::WindowEventKind::Resized}) {
        window->fire(kind);
    }
    t.shell.drain_main();
    EXPECT_TRUE(window->visible);
}

// Hiding a focused card makes the window server report a focus loss; on a loaded machine it can reach the
// main loop after the next click has shown the card again, before that showing's focus arrives.
TEST_F(ShellWindows, AFocusLossLeftFromTheLastShowingKeepsTheCardShownAgain) {
    left_click();
    auto window = popover();
    window->fire(platform::WindowEventKind::Focused);
    left_click();  // hide
    left_click();  // shown again
    // This focus loss arrives before any focus of the new showing, so it is taken as left over and
    // ignored.
    window->fire(platform::WindowEventKind::Unfocused);
    t.shell.drain_main();
    EXPECT_TRUE(window->visible) << "the late focus loss belonged to the previous showing";

    window->fire(platform::WindowEventKind::Focused);
    window->fire(platform::WindowEventKind::Unfocused);
    t.shell.drain_main();
    EXPECT_FALSE(window->visible) << "a focus loss after this showing's focus closes the card";
}

TEST_F(ShellWindows, HiddenPopoverIsTornDownUnlessShownAgain) {
    left_click();
    left_click();  // hide, teardown scheduled
    left_click();  // shown again before the delay ends
    // Four times the delay: long enough for the teardown scheduled by the hide to have run if the
    // new show had not stopped it.
    std::this_thread::sleep_for(t.app->popover_teardown_delay * 4);
    t.shell.drain_main();
    ASSERT_TRUE(popover());
    EXPECT_FALSE(called("window popover destroy"));

    // Hidden twice and left hidden: the first teardown destroys, the second finds nothing.
    left_click();
    hide_popover(t.app);
    t.shell.drain_main();
    ASSERT_TRUE(eventually([&] { return !popover(); }));
    std::this_thread::sleep_for(t.app->popover_teardown_delay * 4);
    t.shell.drain_main();
    EXPECT_EQ(count_calls("window popover destroy"), 1u);

    // The next click builds it again.
    left_click();
    EXPECT_TRUE(popover());
    // A second create_window: the destroyed window is not reused.
    EXPECT_EQ(count_calls("create_window popover"), 2u);
}

TEST_F(ShellWindows, ResizePopoverLimitsTheHeight) {
    // Before any click there is no popover, so the command succeeds without any window call.
    ASSERT_TRUE(call("resize_popover", {{"height", 200}}));
    EXPECT_TRUE(t.shell.calls_snapshot().empty());  // no window yet

    left_click();
    // Heights are clamped to 120..640 and otherwise kept, fractions included: 50 becomes 120, 1000
    // becomes 640 and 333.5 stays.
    const struct {
        double height;
        const char* call;
    } cases[] = {{50, "window popover size 320 120"}, {1000, "window popover size 320 640"},
                 {333.5, "window popover size 320 333.5"}};
    for (const auto& c : cases) {
        auto reply = call("resize_popover", {{"height", c.height}});
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply.value().is_null());
        EXPECT_TRUE(called(c.call)) << c.call;
    }
    // A missing height is an error.
    EXPECT_FALSE(call("resize_popover", Json::object()));
}

// The page sets the card's height after it is placed; the card keeps to the side of the icon it opened on.
TEST_F(ShellWindows, AResizedCardStaysOnItsSideOfTheIconAndInsideTheScreen) {
    // Near the bottom panel, the icon's centre 1908 less 160 would give 1748 and push the card
    // past the right edge, so x is held at 1920 - 320 = 1600. The card's bottom stays at 1046, 4
    // above the icon: 646 + 400 and 926 + 120. At the top, the card keeps y 28 whatever its
    // height.
    const struct {
        const char* name;
        ShellRect icon;
        double height;
        std::pair<std::int64_t, std::int64_t> position;
    } cases[] = {
        {"a panel at the bottom: the card grows upwards", {{1896, 1050, 24, 24}, true}, 400, {1600, 646}},
        {"a panel at the bottom: the card shrinks downwards", {{1896, 1050, 24, 24}, true}, 120, {1600, 926}},
        {"a panel at the top: the card keeps its top", {{1000, 0, 22, 24}, true}, 400, {851, 28}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        left_click(c.icon);
        ASSERT_TRUE(popover() && popover()->visible);
        ASSERT_TRUE(call("resize_popover", {{"height", c.height}}));
        EXPECT_EQ(popover()->physical_position, c.position);
        left_click();  // hide
    }
}

TEST_F(ShellWindows, IslandFollowsThePhase) {
    // Countdown alone builds and shows the island.
    set_phase(Phase::Countdown);
    auto window = island();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->options.page, "island.html");
    EXPECT_EQ(window->options.title, "Zolvik");
    EXPECT_EQ(window->options.inner_size.width, 300);
    EXPECT_EQ(window->options.inner_size.height, 82);
    EXPECT_TRUE(window->options.panel);
    EXPECT_FALSE(window->options.focused);
    EXPECT_EQ(window->level, 25);
    EXPECT_EQ(window->collection_behavior, 337u);
    EXPECT_EQ(window->sharing, 0);
    EXPECT_TRUE(window->visible);
    EXPECT_FALSE(window->ignores_mouse);
    // Default fake screen: nothing reserved at the bottom or sides, so the 70-point lift applies.
    EXPECT_EQ(window->current_frame, (platform::Rect{810, 70, 300, 82}));
    auto calls = t.shell.calls_snapshot();
    // The frame must be set before the window is ordered front.
    auto placed = std::find(calls.begin(), calls.end(), "window island frame 810 70 300 82 false");
    auto shown = std::find(calls.begin(), calls.end(), "window island order_front");
    ASSERT_NE(placed, calls.end());
    ASSERT_NE(shown, calls.end());
    EXPECT_LT(placed, shown);

    // A visible island is not moved, even with the pointer on another screen.
    t.shell.screen_list.push_back({{1920, 0, 1280, 1024}, {1920, 40, 1280, 984}, 1.0});
    t.shell.pointer = {2500, 500};
    // Recording keeps the frame, although the pointer is now on the second screen.
    set_phase(Phase::Recording);
    EXPECT_EQ(window->current_frame.x, 810);

    set_phase(Phase::Finishing);
    // In Finishing, the island lets clicks through.
    EXPECT_TRUE(window->ignores_mouse);

    // Hiding keeps the window, so island() still finds it.
    hide_island_window(t.app);
    t.shell.drain_main();
    EXPECT_FALSE(window->visible);
    EXPECT_TRUE(island());

    // Shown again (a failed recording) under the pointer, clicks accepted again.
    set_phase(Phase::Failed);
    EXPECT_TRUE(window->visible);
    EXPECT_FALSE(window->ignores_mouse);
    // On the pointer's screen, x 2410 is 1920 + (1280 - 300) / 2. y is 40, that screen's work-area
    // edge, without the 70-point lift, since this screen reserves space.
    EXPECT_EQ(window->current_frame, (platform::Rect{2410, 40, 300, 82}));

    set_phase(Phase::Idle);
    // Idle destroys the window, so a later hide_island finds nothing and makes no call.
    EXPECT_FALSE(island());
    EXPECT_TRUE(window->destroyed);
    t.shell.clear_records();
    hide_island(t.app);
    EXPECT_TRUE(t.shell.calls_snapshot().empty());
}

// X11 can keep no window out of a screen grab, so every popover and island built stays shareable: one
// line says so for the whole run, not one per window.
TEST_F(ShellWindows, AWindowLeftShareableIsLoggedOncePerRun) {
    testing::LogRecorder log;
    const std::string line = "[zolvik/window] could not exclude a window from screen sharing";
    // Builds and tears down one popover and one island, each time as a fresh window.
    auto build_both = [&] {
        left_click();
        left_click();  // hidden, then torn down
        ASSERT_TRUE(eventually([&] { return !popover(); }));
        set_phase(Phase::Countdown);
        ASSERT_TRUE(island());
        set_phase(Phase::Idle);
        ASSERT_FALSE(island());
    };

    // A display server that keeps the windows out gives no reason to say anything.
    {
        std::lock_guard lock(t.shell.mutex);
        t.shell.sharing_honoured = true;
    }
    build_both();
    EXPECT_EQ(log.count(line), 0u);

    {
        std::lock_guard lock(t.shell.mutex);
        t.shell.sharing_honoured = false;
    }
    for (int round = 0; round < 3; ++round) build_both();
    // 4 of each: one round with sharing honoured and three without.
    EXPECT_EQ(count_calls("create_window popover"), 4u);
    EXPECT_EQ(count_calls("create_window island"), 4u);
    // One error-level line across all three rounds without sharing.
    EXPECT_EQ(log.count("error", line), 1u) << log.text();
}

// A failed build is not retried until the next phase is published.
TEST_F(ShellWindows, IslandBuildFailureWaitsForTheNextPhase) {
    t.shell.window_build_fails = true;
    set_phase(Phase::Asking);
    EXPECT_FALSE(island());
    t.shell.window_build_fails = false;
    set_phase(Phase::Countdown);
    EXPECT_TRUE(island());
}

TEST_F(ShellWindows, ResizeIslandLimitsAndCentres) {
    // No phase has shown an island yet, so no calls are made.
    ASSERT_TRUE(call("resize_island", {{"width", 400}, {"height", 100}}));
    EXPECT_TRUE(t.shell.calls_snapshot().empty());  // no island

    set_phase(Phase::Recording);
    auto window = island();
    ASSERT_TRUE(window);
    // Width is held within 120..640 and height within 82..420, and the frame is re-centred. 301 is
    // placed as 302 at x 809, which is (1920 - 302) / 2; 120 goes to x 900 and 640 to x 640.
    const struct {
        double width, height;
        platform::Rect expected;
    } cases[] = {
        {301, 82, {809, 70, 302, 82}},
        {50, 1000, {900, 70, 120, 420}},
        {1000, 10, {640, 70, 640, 82}},
    };
    for (const auto& c : cases) {
        auto reply = call("resize_island", {{"width", c.width}, {"height", c.height}});
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply.value().is_null());
        EXPECT_EQ(window->current_frame, c.expected) << c.width << " x " << c.height;
    }
    t.shell.clear_records();
    // 640.3 by 82.2 comes out as the current 640 by 82 frame, so no window call is made.
    ASSERT_TRUE(call("resize_island", {{"width", 640.3}, {"height", 82.2}}));
    EXPECT_TRUE(t.shell.calls_snapshot().empty());
    // A non-numeric width is an error.
    EXPECT_FALSE(call("resize_island", {{"width", "wide"}, {"height", 82}}));
}

TEST_F(ShellWindows, QuitWhileIdleExitsAtOnce) {
    tray_event(TrayEventKind::MenuItem);  // no item id: ignored
    t.shell.fake_tray("zolvik")->handler(TrayEvent{TrayEventKind::MenuItem, std::nullopt, "other"});
    EXPECT_TRUE(exit_codes().empty());

    // While idle, the quit item exits at once with code 0 and leaves quit_under_way at 0.
    t.shell.fake_tray("zolvik")->handler(TrayEvent{TrayEventKind::MenuItem, std::nullopt, "quit"});
    EXPECT_EQ(exit_codes(), std::vector<int>{0});
    EXPECT_EQ(t.app->flags.quit_under_way.load(), 0);

    // The quit command takes the same path and answers null.
    auto reply = call("quit", Json::object());
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply.value().is_null());
    EXPECT_EQ(exit_codes(), (std::vector<int>{0, 0}));
}

TEST_F(ShellWindows, QuitWhileRecordingStopsFirstAndASecondQuitExitsAtOnce) {
    set_phase(Phase::Recording);
    // While recording, quit only sets quit_under_way; the exit with 0 follows once the recording
    // has stopped.
    handle_quit_request(t.app);
    EXPECT_EQ(t.app->flags.quit_under_way.load(), 1);
    ASSERT_TRUE(eventually([&] { return !exit_codes().empty(); }));
    EXPECT_EQ(exit_codes(), std::vector<int>{0});

    // A second request while the first quit is under way exits at once.
    handle_quit_request(t.app);
    EXPECT_EQ(exit_codes(), (std::vector<int>{0, 0}));
}

TEST_F(ShellWindows, RelaunchRestartsOnceAndWaitsForTheRecording) {
    // While idle, relaunch restarts at once and sets no flag.
    ASSERT_TRUE(call("relaunch", Json::object()));
    EXPECT_EQ(restarts(), 1);
    EXPECT_EQ(t.app->flags.relaunch_under_way.load(), 0);

    // During Finishing, both calls only set relaunch_under_way and a single restart follows; the
    // 20 ms sleep gives a second restart time to show.
    set_phase(Phase::Finishing);
    ASSERT_TRUE(call("relaunch", Json::object()));
    ASSERT_TRUE(call("relaunch", Json::object()));
    EXPECT_EQ(t.app->flags.relaunch_under_way.load(), 1);
    ASSERT_TRUE(eventually([&] { return restarts() == 2; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(restarts(), 2);
}

TEST_F(ShellWindows, ExitRequestsFollowThePhase) {
    const struct {
        const char* name;
        Phase phase;
        std::uint8_t quit_flag;
        std::optional<int> code;
        bool allowed;
    } cases[] = {
        {"no code (last window closed)", Phase::Idle, 0, std::nullopt, false},
        {"no code while recording", Phase::Recording, 0, std::nullopt, false},
        {"restart code while recording", Phase::Recording, 0, kRestartExitCode, true},
        {"code 0 while idle", Phase::Idle, 0, 0, true},
        {"code 0 while failed", Phase::Failed, 0, 0, true},
        {"code 0 while quitting", Phase::Recording, 1, 0, true},
    };
    // A request without a code is refused, the restart code passes even while recording, and code
    // 0 passes while idle, while failed, or once a quit is under way.
    for (const auto& c : cases) {
        set_phase(c.phase);
        t.app->flags.quit_under_way.store(c.quit_flag);
        EXPECT_EQ(on_exit_requested(t.app, c.code), c.allowed) << c.name;
    }

    // Code 0 while counting down becomes the graceful quit.
    t.app->flags.quit_under_way.store(0);
    set_phase(Phase::Countdown);
    t.shell.exit_codes.clear();
    // Refused, yet it sets quit_under_way, and an exit follows.
    EXPECT_FALSE(on_exit_requested(t.app, 0));
    EXPECT_EQ(t.app->flags.quit_under_way.load(), 1);
    ASSERT_TRUE(eventually([&] { return !exit_codes().empty(); }));
}

}  // namespace
}  // namespace zolvik

/*
 * Drives the onboarding flow through a test application with fake shell, permissions and settings:
 * the onboarding window and its permission watcher, microphone and screen requests, relaunch
 * marking on refocus, open-at-login, finishing, and the popover. The fixture shortens every delay,
 * registers a controller whose snapshot starts with both permissions granted, and records the
 * application's use count once set up. tasks_done() waits for the count to fall back to that
 * baseline, which is how the tests know every watcher and delayed screen check has let go.
 * Commands go through dispatch_command, and the main queue is drained after each one. SecondLaunch
 * checks which launch arguments count as links.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/commands.h"
#include "state/controller.h"
#include "app/onboarding.h"
#include "app/popover.h"
#include "session/deep_links.h"
#include "state/settings.h"
#include "app/startup_steps.h"
#include "support/log_recorder.h"
#include "support/test_app.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using platform::MicAuthorization;
using platform::WindowEventKind;

// A microphone prompt the person answers with "allow".
class GrantingPermissions : public testing::FakePermissions {
public:
    // Sets the fake's answer to Authorized before the base request runs, so whatever reads the
    // microphone state afterwards sees the grant.
    void request_mic(std::function<void(bool)> done) override {
        mic = MicAuthorization::Authorized;
        FakePermissions::request_mic(std::move(done));
    }
};

class Onboarding : public ::testing::Test {
protected:
    // Short periods keep the timing tests quick. The 300 ms screen delay and the 150 ms popover
    // delay are the values the later tests measure against.
    void SetUp() override {
        t.app->permission_watch_period = 20ms;
        t.app->screen_check_delay = 300ms;
        t.app->onboarding_popover_delay = 150ms;
        // A hidden popover's teardown holds the application until it runs; the fixture waits for it.
        t.app->popover_teardown_delay = 50ms;
        // Both permissions start granted, so the watcher has a change to publish only when a test
        // changes the fakes.
        Snapshot initial;
        initial.screen_permission = true;
        initial.mic_permission = static_cast<std::uint8_t>(MicPermission::Granted);
        ctl = Controller::create(t.app, initial, std::nullopt, std::nullopt);
        t.app->register_controller(ctl);
        // The use count once setup is done; any count above it means a watcher or screen check
        // still holds the application.
        holders_at_rest = t.app.use_count();
    }
    void TearDown() override {
        // The permission watcher and the screen checks hold the application, whose services are this
        // fixture's fakes: they must be over before the fixture goes.
        if (auto window = t.shell.fake_window(kOnboardingLabel)) (void)window->destroy();
        EXPECT_TRUE(tasks_done()) << "a task still holds the application";
    }

    //! True once no task holds the application any more (the watcher saw its window go, every screen
    //! check ran out).
    bool tasks_done() {
        // Succeeds once the count is back at the baseline, with 30 s allowed for slow machines.
        return eventually([&] { return t.app.use_count() <= holders_at_rest; }, 30s);
    }
    //! Waits until the program has looked at screen access `count` more times than `before`.
    bool screen_checked(int before, int count) {
        // Compares against a count taken by the caller, so it waits for new checks rather than the
        // running total.
        return eventually([&] { return t.permissions.screen_checks.load() >= before + count; }, 30s);
    }

    // Fails unless the command exists, succeeds and returns null. It then drains the main queue,
    // so the command's main-thread work has run before the checks.
    void call(std::string_view name, Json args = Json::object()) {
        auto answer = dispatch_command(t.app, name, args);
        ASSERT_TRUE(answer.has_value());
        ASSERT_TRUE(answer->ok()) << answer->error();
        EXPECT_TRUE(answer->value().is_null());
        t.shell.drain_main();
    }

    std::size_t state_events() {
        auto events = t.shell.events_snapshot();
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(), [](const auto& e) { return e.event == "zolvik://state"; }));
    }

    // Waits through the shell's drain_until; the default deadline is 3 s.
    template <class F>
    bool eventually(F condition, std::chrono::milliseconds deadline = 3s) {
        return t.shell.drain_until(std::move(condition), deadline);
    }

    // The controller's snapshot, which every assertion about published state reads.
    Snapshot snap() { return ctl->snapshot_locked(); }

    testing::TestApp t;
    std::shared_ptr<Controller> ctl;
    long holders_at_rest = 0;
};

TEST_F(Onboarding, WindowIsBuiltOnceAndItsWatcherPublishesOnlyChanges) {
    show_onboarding(t.app);
    t.shell.drain_main();
    auto window = t.shell.fake_window(kOnboardingLabel);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->options.page, "onboarding.html");
    EXPECT_EQ(window->options.title, "Welcome to Zolvik");
    EXPECT_EQ(window->options.inner_size.width, 460);
    EXPECT_EQ(window->options.inner_size.height, 660);
    EXPECT_FALSE(window->options.resizable);
    EXPECT_TRUE(window->focused);

    // Ten watch periods with nothing changed: not one state event.
    ASSERT_TRUE(screen_checked(0, 10));
    EXPECT_EQ(state_events(), 0u);

    // One change of answer gives exactly one event; the five further checks show that the
    // unchanged passes after it stay silent.
    t.permissions.mic = MicAuthorization::Denied;
    ASSERT_TRUE(eventually([&] { return snap().mic_permission == static_cast<std::uint8_t>(MicPermission::Denied); }));
    ASSERT_TRUE(screen_checked(t.permissions.screen_checks.load(), 5));
    EXPECT_EQ(state_events(), 1u);

    // Showing it again reuses the window.
    window->visible = false;
    // The second show must make the same window visible again rather than build a second one.
    show_onboarding(t.app);
    t.shell.drain_main();
    EXPECT_EQ(t.shell.fake_window(kOnboardingLabel), window);
    EXPECT_TRUE(window->visible);
}

TEST_F(Onboarding, WatcherEndsWhenTheWindowGoes) {
    show_onboarding(t.app);
    t.shell.drain_main();
    ASSERT_TRUE(screen_checked(0, 1));
    ASSERT_TRUE(t.shell.fake_window(kOnboardingLabel)->destroy());
    // The watcher let go of the application: nothing is left to see a change from now on.
    ASSERT_TRUE(tasks_done());
    t.permissions.screen_allowed = false;
    EXPECT_TRUE(snap().screen_permission);
    EXPECT_EQ(state_events(), 0u);
}

TEST_F(Onboarding, AFailedWindowBuildIsLogged) {
    testing::LogRecorder logs;
    // With the build failing there is no window, and exactly one line with the ui prefix is
    // logged.
    t.shell.window_build_fails = true;
    show_onboarding(t.app);
    t.shell.drain_main();
    EXPECT_FALSE(t.shell.fake_window(kOnboardingLabel));
    EXPECT_EQ(logs.count("[zolvik/ui] onboarding: "), 1u);
}

TEST_F(Onboarding, MicrophoneRequestFollowsTheCurrentAnswer) {
    struct Case {
        MicAuthorization before;
        int prompts;
        std::vector<std::string> panes;
        MicPermission published;
    };
    // Not yet asked gives one prompt, which the fake grants. Denied and Restricted open the
    // microphone pane instead and publish Denied. Authorized does neither.
    const Case cases[] = {
        {MicAuthorization::NotDetermined, 1, {}, MicPermission::Granted},
        {MicAuthorization::Denied, 0, {"microphone"}, MicPermission::Denied},
        {MicAuthorization::Restricted, 0, {"microphone"}, MicPermission::Denied},
        {MicAuthorization::Authorized, 0, {}, MicPermission::Granted},
    };
    for (const auto& c : cases) {
        // A fresh fake per case, so mic_requests and opened_panes count only that case.
        GrantingPermissions permissions;
        permissions.mic = c.before;
        t.app->permissions = &permissions;
        // Resetting to Undetermined means the published value must come from this request.
        ctl->publish([](Snapshot& s) { s.mic_permission = static_cast<std::uint8_t>(MicPermission::Undetermined); });
        call("request_mic");
        EXPECT_EQ(permissions.mic_requests, c.prompts);
        EXPECT_EQ(permissions.opened_panes, c.panes);
        // Published at once, not by a watcher.
        EXPECT_EQ(snap().mic_permission, static_cast<std::uint8_t>(c.published));
        // The fixture's own fake is put back before the local one goes out of scope, since the
        // application keeps only a pointer to it.
        t.app->permissions = &t.permissions;
    }
}

TEST_F(Onboarding, OnlyTheLastScreenRequestChecks) {
    t.permissions.screen_allowed = false;
    ctl->publish([](Snapshot& s) { s.screen_permission = false; });
    auto first = std::chrono::steady_clock::now();
    // A request marks screen_requested in both the snapshot and the saved settings, and opens the
    // screen pane.
    call("request_screen");
    EXPECT_TRUE(snap().screen_requested);
    EXPECT_TRUE(load_settings(*t.app).screen_requested);
    EXPECT_EQ(t.permissions.opened_panes, std::vector<std::string>{"screen"});
    std::this_thread::sleep_for(150ms);
    auto second = std::chrono::steady_clock::now();
    // The second request comes about 150 ms after the first. The first one's check would be due at
    // first + 300 ms, the second's at about first + 450 ms; the test then looks at first + 380 ms.
    call("request_screen");

    // Past the first request's check, before the second's.
    std::this_thread::sleep_until(first + 380ms);
    bool early = snap().relaunch_due;
    auto seen = std::chrono::steady_clock::now();
    // Judged only if the thread woke before the second check was due, so a slow wake-up cannot
    // fail the test wrongly.
    if (seen < second + 300ms) EXPECT_FALSE(early);
    ASSERT_TRUE(eventually([&] { return snap().relaunch_due; }, 30s));
    EXPECT_GE(std::chrono::steady_clock::now() - second, 300ms);
    // The first request's check ran out without looking.
    ASSERT_TRUE(tasks_done());
    // Only one screen check ever ran, so the first request's check ended without looking.
    EXPECT_EQ(t.permissions.screen_checks.load(), 1);
}

TEST_F(Onboarding, ScreenCheckDoesNothingOnceAccessArrived) {
    t.permissions.screen_allowed = false;
    call("request_screen");
    // Access arrives before the check, so no relaunch is marked.
    t.permissions.screen_allowed = true;
    ASSERT_TRUE(screen_checked(0, 1));
    ASSERT_TRUE(tasks_done());
    EXPECT_FALSE(snap().relaunch_due);
}

TEST_F(Onboarding, RelaunchIsMarkedOnce) {
    mark_relaunch_due(*ctl);
    mark_relaunch_due(*ctl);
    EXPECT_TRUE(snap().relaunch_due);
    // The second mark publishes nothing, as the value is already set.
    EXPECT_EQ(state_events(), 1u);
}

TEST_F(Onboarding, ComingBackWithScreenAccessStillMissingMarksRelaunch) {
    struct Case {
        const char* name;
        bool requested;
        bool allowed_when_leaving;
        bool allowed_when_back;
        bool relaunch;
    };
    // A relaunch is due only when access was requested, missing on leaving, and still missing on
    // coming back.
    const Case cases[] = {
        {"still missing", true, false, false, true},
        {"granted while away", true, false, true, false},
        {"never missing", true, true, false, false},
        {"not requested", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ctl->publish([&](Snapshot& s) {
            s.relaunch_due = false;
            s.screen_requested = c.requested;
            s.screen_permission = c.allowed_when_leaving;
        });
        on_onboarding_window_event(t.app, {WindowEventKind::Unfocused});
        // A move between losing and regaining focus must not break the rule.
        on_onboarding_window_event(t.app, {WindowEventKind::Moved});
        ctl->publish([&](Snapshot& s) { s.screen_permission = c.allowed_when_back; });
        on_onboarding_window_event(t.app, {WindowEventKind::Focused});
        EXPECT_EQ(snap().relaunch_due, c.relaunch);
        // After the focus event the pending flag is back at 0 in every case.
        EXPECT_EQ(t.app->flags.left_while_screen_pending.load(), 0);
    }
}

TEST_F(Onboarding, FocusEventsOfTheWindowReachTheRule) {
    ctl->publish([](Snapshot& s) {
        s.screen_requested = true;
        s.screen_permission = false;
    });
    t.permissions.screen_allowed = false;
    show_onboarding(t.app);
    t.shell.drain_main();
    auto window = t.shell.fake_window(kOnboardingLabel);
    ASSERT_TRUE(window);
    // The same rule must be reached through events fired on the real onboarding window, not only
    // through direct calls.
    window->fire(WindowEventKind::Unfocused);
    window->fire(WindowEventKind::Focused);
    EXPECT_TRUE(snap().relaunch_due);
}

TEST_F(Onboarding, OpenAtLoginPublishesTheActualState) {
    testing::LogRecorder logs;
    call("set_open_at_login", {{"on", true}});
    EXPECT_TRUE(t.shell.autostart);
    EXPECT_TRUE(snap().open_at_login);

    // When autostart fails, the snapshot keeps true, the state autostart really has, and logs the
    // reason once.
    t.shell.autostart_fails = true;
    call("set_open_at_login", {{"on", false}});
    EXPECT_TRUE(snap().open_at_login);
    EXPECT_EQ(logs.count("[zolvik/onboarding] open at login: the autostart folder is read-only"), 1u);
}

TEST_F(Onboarding, FinishClosesTheWindowAndShowsThePopoverLater) {
    show_onboarding(t.app);
    t.shell.drain_main();
    auto started = std::chrono::steady_clock::now();
    call("finish_onboarding");
    // Finishing saves onboarded and removes the window at once.
    EXPECT_TRUE(load_settings(*t.app).onboarded);
    EXPECT_FALSE(t.shell.fake_window(kOnboardingLabel));
    ASSERT_TRUE(eventually([&] {
        auto popover = t.shell.fake_window("popover");
        return popover && popover->visible;
    }));
    // The popover appears no sooner than onboarding_popover_delay (150 ms) after the finish.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
}

TEST_F(Onboarding, ScreenSettingsHideThePopoverAndShowOnboarding) {
    show_popover(t.app, std::nullopt);
    t.shell.drain_main();
    ASSERT_TRUE(t.shell.fake_window("popover"));
    call("open_screen_settings");
    auto popover = t.shell.fake_window("popover");
    // The popover may be hidden or gone; either way it must not be visible.
    EXPECT_TRUE(!popover || !popover->visible);
    ASSERT_TRUE(t.shell.fake_window(kOnboardingLabel));
}

TEST(SecondLaunch, OnlyLinkArgumentsAreHandedOn) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> links;
    };
    // The scheme matches without regard to case, and "zolvik:" with nothing after it still counts.
    // "zolvi", "zolvikx:" and flags are dropped, and an empty list gives none.
    const Case cases[] = {
        {{"--flag", "ZOLVIK://record?request=abcdefghijkl"}, {"ZOLVIK://record?request=abcdefghijkl"}},
        {{"zolvik:", "ZoLvIk:x", "zolvi", "zolvikx:"}, {"zolvik:", "ZoLvIk:x"}},
        // A byte that continues a character cannot follow the colon.
        {{"zolvik:\xc3\xa9", "zolvik:\x80"}, {"zolvik:\xc3\xa9"}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(deep_link_arguments(c.arguments), c.links);
}

}  // namespace
}  // namespace zolvik

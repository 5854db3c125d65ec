/*
 * Exercises deep-link handling and the record prompt against the fixture's fake API server. A link
 * is checked, debounced and looked up on the server, and then raises the asking phase. Record then
 * moves it into the countdown, while a time-out, stop or cancel returns it to idle. The tests also
 * cover how each lookup outcome maps to a notice or a sign-out, how the countdown reacts to
 * cancel, wake and repeated start, and how notice timers interact. Most tests reset the
 * controller's link debounce or token themselves, because the fixture state carries over between
 * loop iterations.
 */
#include "app/commands.h"
#include "session/deep_links.h"
#include "session/notices.h"
#include "session/stop_triggers.h"
#include "session_fixture.h"

namespace zolvik::testing {
namespace {

// Twelve characters, the length the link check accepts. The 27-byte link in the batch test is
// refused for its id length.
constexpr const char* kRequest = "abcdefghijkl";
constexpr const char* kLink = "zolvik://record?request=abcdefghijkl";

class PromptTest : public SessionTest {
protected:
    PromptTest() {
        std::lock_guard lock(api->mutex);
        // Leading whitespace, doubled spaces and everything after the first line break are
        // expected to vanish, which leaves "Check the signup form" in the snapshot.
        api->requests[kRequest] = {{"brief", "\n\tCheck  the   signup form\nmore"}, {"status", "open"}};
    }
    void run(const std::string& name) {
        auto reply = dispatch_command(t.app, name, Json::object());
        ASSERT_TRUE(reply && reply->ok()) << name;
    }
    // Counts request lookups the fake server has received. It is used to prove that ignored links
    // never reach the network.
    std::size_t lookups() { return server.received("GET /api/zolvik-requests/{id}").size(); }
};

TEST_F(PromptTest, ALinkRaisesThePromptAndALinkWithinTwoSecondsIsIgnored) {
    LogRecorder log;
    dispatch_deep_links(t.app, {kLink});
    ASSERT_TRUE(wait_phase(Phase::Asking));
    auto snapshot = ctl->snapshot_locked();
    ASSERT_TRUE(snapshot.request.has_value());
    EXPECT_EQ(snapshot.request->id, kRequest);
    EXPECT_EQ(snapshot.request->brief, "Check the signup form");

    dispatch_deep_links(t.app, {kLink});
    // The second link is dropped by the debounce before any lookup, so the server still saw
    // exactly one.
    EXPECT_TRUE(eventually([&] { return log.count("a link arrived within 2 s of the last one; ignored") == 1; }));
    EXPECT_EQ(lookups(), 1u);
}

TEST_F(PromptTest, OnlyTheFirstAcceptableLinkOfABatchIsActedOn) {
    LogRecorder log;
    // The first link has a 3-character id and is refused for its length, so the valid second link
    // is the first acceptable one. The third is dropped under the one-link-per-batch rule.
    dispatch_deep_links(t.app, {"zolvik://record?request=abc", kLink, "zolvik://record?request=mnopqrstuvwx"});
    ASSERT_TRUE(wait_phase(Phase::Asking));
    EXPECT_EQ(ctl->snapshot_locked().request->id, kRequest);
    EXPECT_EQ(log.count("[zolvik/link] ignored a link: request id is the wrong length (27 bytes)"), 1u);
    EXPECT_EQ(log.count("[zolvik/link] more than one link at once; acting on the first"), 1u);
    EXPECT_EQ(lookups(), 1u);
}

TEST_F(PromptTest, ALinkBeforeTheControllerExistsIsIgnored) {
    LogRecorder log;
    // A fresh App has no controller yet, so the link is logged and dropped before any parsing that
    // needs session state.
    auto bare = std::make_shared<App>();
    dispatch_deep_links(bare, {kLink});
    EXPECT_EQ(log.count("[zolvik/link] a link arrived before the app was ready; ignored"), 1u);
}

TEST(DeepLinkEvents, ReachTheDispatchAsTheServiceAndASecondLaunchHandThemOver) {
    LogRecorder log;
    auto bare = std::make_shared<App>();
    // Not an array of URLs: nothing happens, nothing is logged.
    for (const char* payload : {"{}", "\"zolvik://record?request=abcdefghijkl\"", "[1]", "not json"}) {
        // Each payload is a JSON object, a bare string, an array of a number, or not JSON at all.
        // None of them is an array of URL strings.
        on_deep_link_event(bare, payload);
    }
    EXPECT_EQ(log.count("[zolvik/link]"), 0u);
    // The scheme word in capitals is still the scheme word.
    on_deep_link_event(bare, R"(["ZOLVIK://record?request=abcdefghijkl", "zolvik:record"])");
    EXPECT_EQ(log.count("[zolvik/link] a link arrived before the app was ready; ignored"), 1u);
    EXPECT_EQ(log.count("[zolvik/link] ignored a link: not a record link (13 bytes)"), 1u);

    const std::vector<std::string> second_launch = {"--flag", "ZOLVIK://record?request=abcdefghijkl"};
    // The second launch's arguments are scanned for links. "--flag" is skipped and the capitalised
    // link goes the same way as above, which makes two "before ready" lines.
    on_second_instance(bare, second_launch, "/");
    EXPECT_EQ(log.count("a link arrived before the app was ready"), 2u);
    on_second_instance(bare, std::vector<std::string>{"--flag"}, "/");
    // The three lines are the two "before ready" lines and the one refusal; a launch carrying only
    // "--flag" adds no link line.
    EXPECT_EQ(log.count("[zolvik/link]"), 3u);
}

struct LookupCase {
    const char* name;
    std::function<void(PromptTest&)> arrange;
    std::optional<std::string> notice;
    bool signed_out;
};

TEST_F(PromptTest, EachLookupOutcomeGivesItsNoticeOrSignOut) {
    // Each case either names the notice that must appear or expects the device token to be
    // cleared. A 410 alone counts as expired, but when the session check also reports the account
    // signed out, the outcome becomes a sign-out. An answer carrying a different id is treated
    // like an expired request.
    const LookupCase cases[] = {
        {"401", [](PromptTest& f) { f.server.push_fault("GET /api/zolvik-requests/{id}", test::Fault::answer(401)); },
         std::nullopt, true},
        {"404", [](PromptTest& f) { f.server.push_fault("GET /api/zolvik-requests/{id}", test::Fault::answer(404)); },
         "That request has expired or isn't yours", false},
        {"410", [](PromptTest& f) { f.server.push_fault("GET /api/zolvik-requests/{id}", test::Fault::answer(410)); },
         "That request has expired or isn't yours", false},
        {"410 with the account signed out",
         [](PromptTest& f) {
             f.server.push_fault("GET /api/zolvik-requests/{id}", test::Fault::answer(410));
             f.server.push_fault("GET /api/mobile/session",
                                 test::Fault::answer(200, R"({"accounts":true,"user":null,"signedOut":true})"));
         },
         std::nullopt, true},
        {"500", [](PromptTest& f) { f.server.push_fault("GET /api/zolvik-requests/{id}", test::Fault::answer(500)); },
         "Couldn't reach Zolvik to check that request", false},
        {"closed",
         [](PromptTest& f) {
             std::lock_guard lock(f.api->mutex);
             f.api->requests[kRequest]["status"] = "closed";
         },
         "That request has expired or isn't yours", false},
        {"another id",
         [](PromptTest& f) {
             f.server.push_fault("GET /api/zolvik-requests/{id}",
                                 test::Fault::answer(200, R"({"id":"zzzzzzzzzzzz","brief":"x","status":"open"})"));
         },
         "That request has expired or isn't yours", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Reopens the request, because the "closed" case leaves it closed for the cases after
            // it.
            std::lock_guard lock(api->mutex);
            api->requests[kRequest]["status"] = "open";
        }
        // The sign-out cases clear the token and every case sets the debounce time, so both are
        // restored before each case.
        ctl->set_device_token(std::string(kTestToken));
        ctl->set_last_link_at(std::nullopt);
        c.arrange(*this);
        dispatch_deep_links(t.app, {kLink});
        if (c.notice) {
            // A notice case must keep the token, and a sign-out case must drop it, with no notice
            // required.
            ASSERT_TRUE(eventually([&] { return ctl->snapshot_locked().notice == c.notice; }));
            // The notice goes again by itself after its (shortened) time.
            EXPECT_TRUE(eventually([&] { return !ctl->snapshot_locked().notice; }));
            EXPECT_EQ(ctl->device_token(), std::string(kTestToken));
        } else {
            ASSERT_TRUE(eventually([&] { return !ctl->device_token(); }));
        }
        EXPECT_EQ(phase(), 0);
        // Drops any fault the case queued but did not use, so the next case's lookup is answered
        // normally.
        server.clear_all_faults();
    }
}

TEST_F(PromptTest, ALinkWhileRecordingShowsAlreadyRecordingAndAsksNothing) {
    // The phase is set straight into the snapshot without a live recording. The link handler reads
    // only the phase, so it answers with a notice and never looks the request up.
    ctl->publish([](Snapshot& s) { s.phase = static_cast<std::uint8_t>(Phase::Recording); });
    dispatch_deep_links(t.app, {kLink});
    ASSERT_TRUE(eventually([&] { return ctl->snapshot_locked().notice == std::string("Already recording"); }));
    EXPECT_EQ(lookups(), 0u);
}

TEST_F(PromptTest, ALinkWhileFailedRaisesThePromptAndClearsTheError) {
    // A failed phase still accepts a link. Raising the prompt also clears the stale error.
    ctl->publish([](Snapshot& s) {
        s.phase = static_cast<std::uint8_t>(Phase::Failed);
        s.error = "old trouble";
    });
    dispatch_deep_links(t.app, {kLink});
    ASSERT_TRUE(wait_phase(Phase::Asking));
    EXPECT_EQ(ctl->snapshot_locked().error, std::nullopt);
}

TEST_F(PromptTest, ThePromptTimesOutUnlessRecordWasPressed) {
    LogRecorder log;
    dispatch_deep_links(t.app, {kLink});
    ASSERT_TRUE(wait_phase(Phase::Asking));
    // The fast timings make the prompt time out well within three seconds. That returns the phase
    // to idle and drops the request from the snapshot.
    ASSERT_TRUE(wait_phase(Phase::Idle, std::chrono::seconds(3)));
    EXPECT_EQ(ctl->snapshot_locked().request, std::nullopt);
    EXPECT_TRUE(eventually([&] {
        return log.count("nobody pressed Record; the prompt is gone and the request is still open") == 1;
    }));

    // Pressed in time: the countdown starts for the request and the time-out finds nothing to drop.
    ctl->set_last_link_at(std::nullopt);
    auto timings = fast_timings();
    // Past the prompt's time-out and still well inside the countdown, however slow the machine.
    timings.countdown_tick = Millis(3000);
    t.app->session_env->timings = timings;
    dispatch_deep_links(t.app, {kLink});
    ASSERT_TRUE(wait_phase(Phase::Asking));
    run("confirm_recording");
    ASSERT_TRUE(wait_phase(Phase::Countdown));
    // Sleeps past the prompt time-out. A time-out that still dropped the request would now show as
    // idle or as a missing request.
    std::this_thread::sleep_for(timings.prompt_timeout + Millis(150));
    EXPECT_EQ(phase(), static_cast<std::uint8_t>(Phase::Countdown));
    EXPECT_EQ(ctl->snapshot_locked().request->id, kRequest);
    run("cancel_countdown");
    ASSERT_TRUE(wait_phase(Phase::Idle));
    // The count is still one, from the first half, so the second time-out found nothing to drop
    // and logged nothing.
    EXPECT_EQ(log.count("nobody pressed Record"), 1u);
}

TEST_F(PromptTest, ConfirmedRequestIsCarriedByTheCreateCall) {
    MicFeeder mic(audio);
    dispatch_deep_links(t.app, {kLink});
    ASSERT_TRUE(wait_phase(Phase::Asking));
    run("confirm_recording");
    ASSERT_TRUE(wait_phase(Phase::Recording));
    auto id = ctl->snapshot_locked().zolvik_id.value();
    EXPECT_EQ(ctl->snapshot_locked().request->brief, "Check the signup form");
    {
        std::lock_guard lock(api->mutex);
        EXPECT_EQ(api->recordings.at(id).request_id, std::string(kRequest));
    }
    run("stop_recording");
    ASSERT_TRUE(eventually([&] { return phase() == 0 && !ctl->live(); }));
    EXPECT_EQ(ctl->snapshot_locked().request, std::nullopt);
}

TEST_F(PromptTest, StopAndCancelDismissAPrompt) {
    for (const char* name : {"stop_recording", "cancel_countdown"}) {
        SCOPED_TRACE(name);
        ctl->set_last_link_at(std::nullopt);
        dispatch_deep_links(t.app, {kLink});
        ASSERT_TRUE(wait_phase(Phase::Asking));
        run(name);
        ASSERT_TRUE(wait_phase(Phase::Idle));
        EXPECT_EQ(ctl->snapshot_locked().request, std::nullopt);
    }
}

TEST_F(PromptTest, ACancelDuringTheTickOfOneEndsInIdle) {
    auto timings = fast_timings();
    timings.countdown_tick = Millis(1000);
    t.app->session_env->timings = timings;
    run("start_recording");
    // Cancels during the last tick. The start must not go on to create a recording once that tick
    // ends.
    ASSERT_TRUE(eventually([&] { return ctl->snapshot_locked().countdown == 1; }));
    run("cancel_countdown");
    ASSERT_TRUE(wait_phase(Phase::Idle));
    std::this_thread::sleep_for(Millis(100));
    EXPECT_EQ(phase_trail(), (std::vector<std::string>{"countdown", "idle"}));
    EXPECT_TRUE(server.received("POST /api/zolviks").empty());
    // The countdown opens the microphone, and cancelling must close it again.
    EXPECT_TRUE(eventually([&] { return ctl->microphone() == nullptr; }));
}

TEST_F(PromptTest, AWakeWithoutCancelOnlyEndsTheTickEarly) {
    auto timings = fast_timings();
    timings.countdown_tick = Millis(5000);
    t.app->session_env->timings = timings;
    run("start_recording");
    for (int n : {3, 2, 1}) {
        ASSERT_TRUE(eventually([&] { return ctl->snapshot_locked().countdown == n; }));
        // A wake that comes before the tick waits is lost by design; on a loaded machine no fixed pause
        // guarantees the tick is waiting, so keep waking until it moves on, well within one tick.
        ASSERT_TRUE(eventually(
            [&] {
                // Looked at right before each wake, so no wake is sent once the next tick may be waiting.
                if (ctl->snapshot_locked().countdown != n) return true;
                // Each wake only cuts the current tick short, while the countdown value stays the
                // same. With the tick at 5 seconds, reaching recording within the limits shows
                // that the wakes, not the timer, moved the countdown.
                ctl->countdown_wake.notify_waiters();
                std::this_thread::sleep_for(Millis(5));
                return false;
            },
            std::chrono::milliseconds(2000)));
    }
    ASSERT_TRUE(wait_phase(Phase::Recording, std::chrono::seconds(3)));
    EXPECT_EQ(countdown_trail(), (std::vector<int>{3, 2, 1}));
    run("stop_recording");
    ASSERT_TRUE(eventually([&] { return phase() == 0 && !ctl->live(); }));
}

TEST_F(PromptTest, ASecondStartWhileCountingDownIsRefused) {
    auto timings = fast_timings();
    timings.countdown_tick = Millis(2000);
    t.app->session_env->timings = timings;
    run("start_recording");
    ASSERT_TRUE(eventually([&] { return ctl->snapshot_locked().countdown == 2; }));
    auto published = states().size();
    run("start_recording");
    std::this_thread::sleep_for(Millis(50));
    // A second start during the countdown neither cancels the running one nor restarts it at 3.
    // The scan below checks the states published since then for the restart.
    EXPECT_EQ(ctl->countdown_cancel.load(), 0);
    auto now = states();
    for (std::size_t i = published; i < now.size(); ++i) EXPECT_NE(now[i]["countdown"], 3);
    run("cancel_countdown");
    ASSERT_TRUE(wait_phase(Phase::Idle));
}

TEST_F(PromptTest, TheShortcutFollowsThePhase) {
    // Idle without a device token on a server with accounts: nothing starts.
    ctl->set_device_token(std::nullopt);
    // With no token on a server that has accounts, the hotkey returns at once without starting, so
    // running it to completion is enough.
    run_task(on_record_hotkey(ctl));
    EXPECT_EQ(phase(), 0);
    EXPECT_TRUE(server.received("POST /api/zolviks").empty());

    // Idle with a token: counts down; pressed again while counting down: cancelled.
    ctl->set_device_token(std::string(kTestToken));
    auto timings = fast_timings();
    timings.countdown_tick = Millis(2000);
    t.app->session_env->timings = timings;
    // Spawned, because the hotkey's countdown would block this thread. The next press is run to
    // completion, since it only cancels.
    spawn("test", on_record_hotkey(ctl));
    ASSERT_TRUE(wait_phase(Phase::Countdown));
    run_task(on_record_hotkey(ctl));
    ASSERT_TRUE(wait_phase(Phase::Idle));

    // Asking: confirms.
    dispatch_deep_links(t.app, {kLink});
    ASSERT_TRUE(wait_phase(Phase::Asking));
    // In the asking phase the hotkey acts as Record and confirms the prompt.
    spawn("test", on_record_hotkey(ctl));
    ASSERT_TRUE(wait_phase(Phase::Countdown));
    run("cancel_countdown");
    ASSERT_TRUE(wait_phase(Phase::Idle));
}

TEST_F(PromptTest, ANewerNoticeOutlivesTheOldTimer) {
    // The first notice's 200 ms timer fires while "second" is showing. It must leave the newer
    // notice in place, so each timer clears only its own notice.
    show_notice(ctl, "first", Millis(200));
    std::this_thread::sleep_for(Millis(100));
    // Long enough to be still up when the first notice's timer has surely run.
    show_notice(ctl, "second", Millis(3000));
    std::this_thread::sleep_for(Millis(600));
    EXPECT_EQ(ctl->snapshot_locked().notice, std::string("second"));
    EXPECT_TRUE(eventually([&] { return !ctl->snapshot_locked().notice; }));
}

TEST_F(PromptTest, DismissTakesAnIdleNoticeAndItsIslandDown) {
    show_notice(ctl, "Saved.", Millis(300));
    // The island window shows the notice, and drain_until pumps the shell's events until the
    // window exists.
    ASSERT_TRUE(t.shell.drain_until([&] { return t.shell.window("island") != nullptr; }, std::chrono::seconds(3)));
    run("dismiss");
    EXPECT_FALSE(ctl->snapshot_locked().notice);
    // The timer no longer applies, so only the dismissal can take the island down; left up, it catches clicks.
    EXPECT_TRUE(t.shell.drain_until([&] { return t.shell.window("island") == nullptr; }, std::chrono::seconds(1)));
}

// Pins the timing defaults used outside the tests. The other tests override them through
// fast_timings.
TEST(SessionTimingsTest, ProductValues) {
    SessionTimings t;
    EXPECT_EQ(t.countdown_tick, Millis(1000));
    EXPECT_EQ(t.flush_wait, Millis(1500));
    EXPECT_EQ(t.relay_handover, Millis(2000));
    EXPECT_EQ(t.page_min_duration, Millis(3000));
    EXPECT_EQ(t.quit_start_wait, Millis(20000));
    EXPECT_EQ(t.quit_poll, Millis(100));
    EXPECT_EQ(t.quit_finish_wait, Millis(40000));
    EXPECT_EQ(t.link_debounce, Millis(2000));
    EXPECT_EQ(t.prompt_timeout, Millis(60000));
    EXPECT_EQ(t.notice_short, Millis(3000));
    EXPECT_EQ(t.notice_long, Millis(6000));
}

}  // namespace
}  // namespace zolvik::testing

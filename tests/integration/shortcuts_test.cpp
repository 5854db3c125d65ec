/*
 * Integration tests of the app's global shortcuts, run against a test application whose fake shell
 * records three things: each shortcut registration and release, which thread asked for it, and
 * which accelerators count as already taken. SetUp gives each test a fresh Controller registered
 * with that app. set_phase publishes a phase into the snapshot and then drains the shell's
 * main-thread queue, so any shortcut changes the publish queued have run before the test checks
 * them. Cancellation is seen through the controller's countdown_cancel counter, which the tests
 * poll because a press may be handled on another thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/commands.h"
#include "state/controller.h"
#include "app/shell_hooks.h"
#include "app/shortcuts.h"
#include "support/log_recorder.h"
#include "support/test_app.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using platform::ShortcutState;

class Shortcuts : public ::testing::Test {
protected:
    void SetUp() override {
        // The controller starts from an empty Snapshot with both optional arguments absent.
        // Registering it makes app-level calls such as apply_recording_shortcut and
        // dispatch_command reach it.
        ctl = Controller::create(t.app, Snapshot{}, std::nullopt, std::nullopt);
        t.app->register_controller(ctl);
    }

    void set_phase(Phase phase) {
        ctl->publish([&](Snapshot& s) { s.phase = static_cast<std::uint8_t>(phase); });
        // The publish only queues the shortcut work for the main thread. Draining here makes
        // set_phase synchronous, so a registration check straight after it sees the result.
        t.shell.drain_main();
    }

    //! Every registration ("+keys") and release ("-keys") so far, marked when asked off the main thread.
    std::vector<std::string> shortcut_trail() {
        std::vector<std::string> out;
        for (const auto& call : t.shell.shortcut_calls_snapshot())
            out.push_back((call.registering ? "+" : "-") + call.accelerator + (call.on_main_thread ? "" : " off main"));
        return out;
    }

    // Polls every 2 ms until the deadline, then checks once more, so a cancel that lands during
    // the last sleep still counts. It requires the counter to be exactly 1, so a press that
    // cancelled twice would read as false.
    bool cancelled_within(std::chrono::milliseconds deadline) {
        auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            if (ctl->countdown_cancel.load() == 1) return true;
            std::this_thread::sleep_for(2ms);
        }
        return ctl->countdown_cancel.load() == 1;
    }

    testing::TestApp t;
    std::shared_ptr<Controller> ctl;
};

TEST_F(Shortcuts, SwitchingOnAndOffPublishesTheHotkey) {
    apply_recording_shortcut(t.app, true);
    // Switching on registers Alt+Shift+R, and the hotkey part of the snapshot records it as
    // enabled, with that label and no error.
    EXPECT_TRUE(t.shell.is_shortcut_registered("Alt+Shift+R"));
    EXPECT_EQ(shortcut_trail(), std::vector<std::string>{"+Alt+Shift+R"});
    auto on = ctl->snapshot_locked().hotkey;
    EXPECT_TRUE(on.enabled);
    EXPECT_EQ(on.label, "Alt+Shift+R");
    EXPECT_FALSE(on.error);

    // Applying twice leaves one registration behind it: the first is released before the second.
    apply_recording_shortcut(t.app, true);
    EXPECT_TRUE(t.shell.is_shortcut_registered("Alt+Shift+R"));
    EXPECT_EQ(shortcut_trail(), (std::vector<std::string>{"+Alt+Shift+R", "-Alt+Shift+R", "+Alt+Shift+R"}));

    // Switching off through the command path releases the shortcut but keeps the label in the
    // snapshot.
    auto answer = dispatch_command(t.app, "set_hotkey", {{"on", false}});
    ASSERT_TRUE(answer && answer->ok());
    EXPECT_FALSE(t.shell.is_shortcut_registered("Alt+Shift+R"));
    EXPECT_EQ(shortcut_trail(),
              (std::vector<std::string>{"+Alt+Shift+R", "-Alt+Shift+R", "+Alt+Shift+R", "-Alt+Shift+R"}));
    auto off = ctl->snapshot_locked().hotkey;
    EXPECT_FALSE(off.enabled);
    EXPECT_EQ(off.label, "Alt+Shift+R");
    EXPECT_FALSE(off.error);
}

TEST_F(Shortcuts, ATakenShortcutShowsTheSentenceUntilSwitchedOff) {
    testing::LogRecorder logs;
    // Marking the accelerator as taken makes the fake shell refuse it. The hotkey stays enabled,
    // the snapshot carries the error sentence, and the failure is logged exactly once.
    t.shell.taken_shortcuts.insert("Alt+Shift+R");
    apply_recording_shortcut(t.app, true);
    auto taken = ctl->snapshot_locked().hotkey;
    EXPECT_TRUE(taken.enabled);
    EXPECT_EQ(taken.error, "Alt+Shift+R is taken by another app, or the desktop won't allow it. Switch it off, or "
                           "free "
                           "it up and switch it on again.");
    EXPECT_EQ(logs.count("[zolvik/hotkey] could not register Alt+Shift+R: Alt+Shift+R is already taken"), 1u);

    // Switching off clears the error as well as the enabled flag.
    apply_recording_shortcut(t.app, false);
    auto off = ctl->snapshot_locked().hotkey;
    EXPECT_FALSE(off.enabled);
    EXPECT_FALSE(off.error);
}

TEST_F(Shortcuts, RegistrationFromAnotherThreadWaitsForTheMainThread) {
    std::atomic<bool> returned{false};
    // Called from a worker thread, apply_recording_shortcut must hand the registration to the main
    // thread and block until it has run. The test thread plays the main thread by draining until
    // the worker returns, with 30 s as a guard against a hang.
    std::thread caller([&] {
        apply_recording_shortcut(t.app, true);
        returned = true;
    });
    EXPECT_TRUE(t.shell.drain_until([&] { return returned.load(); }, 30s));
    caller.join();
    EXPECT_TRUE(t.shell.is_shortcut_registered("Alt+Shift+R"));
    // Asked once, and on the main thread that drained the queue, not on the caller's.
    EXPECT_EQ(shortcut_trail(), std::vector<std::string>{"+Alt+Shift+R"});
    auto hotkey = ctl->snapshot_locked().hotkey;
    EXPECT_TRUE(hotkey.enabled);
    EXPECT_FALSE(hotkey.error);
}

TEST_F(Shortcuts, RecordingShortcutActsOnPressesOnly) {
    apply_recording_shortcut(t.app, true);
    set_phase(Phase::Countdown);
    // A release event must not cancel. The test waits 100 ms to see that nothing happens.
    t.shell.press_shortcut("Alt+Shift+R", ShortcutState::Released);
    EXPECT_FALSE(cancelled_within(100ms));
    // During a countdown the recording shortcut stops it.
    t.shell.press_shortcut("Alt+Shift+R", ShortcutState::Pressed);
    EXPECT_TRUE(cancelled_within(3s));
}

TEST_F(Shortcuts, EscapeIsHeldExactlyDuringTheCountdown) {
    // Escape is registered only while the phase is Countdown, and it is released on leaving
    // Countdown for Recording or Idle.
    EXPECT_FALSE(t.shell.is_shortcut_registered("Escape"));
    set_phase(Phase::Countdown);
    EXPECT_TRUE(t.shell.is_shortcut_registered("Escape"));

    t.shell.press_shortcut("Escape", ShortcutState::Released);
    EXPECT_FALSE(cancelled_within(100ms));
    t.shell.press_shortcut("Escape", ShortcutState::Pressed);
    EXPECT_TRUE(cancelled_within(3s));

    set_phase(Phase::Recording);
    EXPECT_FALSE(t.shell.is_shortcut_registered("Escape"));
    set_phase(Phase::Idle);
    EXPECT_FALSE(t.shell.is_shortcut_registered("Escape"));
}

// Two publishes racing past the state lock can run their indicator refreshes in the opposite order of
// their changes, so a refresh for an earlier phase may come after the last change. Played here by
// running that late refresh by hand after the final publish.
TEST_F(Shortcuts, EscapeFollowsTheFinalPhaseWhenARefreshComesLate) {
    struct Case {
        Phase final_phase, late;
    };
    const Case cases[] = {
        {Phase::Idle, Phase::Countdown},
        {Phase::Countdown, Phase::Idle},
        {Phase::Starting, Phase::Countdown},
    };
    // Each case sets the late phase, then the final one, then replays the refresh for the late
    // phase. For {Starting, Countdown}, the late refresh names Countdown but the final phase is
    // Starting, so Escape must end up unregistered.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "final " << int(c.final_phase) << ", late " << int(c.late));
        set_phase(c.late);
        set_phase(c.final_phase);
        refresh_indicators(*ctl, static_cast<std::uint8_t>(c.late));
        t.shell.drain_main();
        EXPECT_EQ(t.shell.is_shortcut_registered("Escape"), c.final_phase == Phase::Countdown);

        // Nothing stale is left behind for the next countdown.
        set_phase(Phase::Idle);
        EXPECT_FALSE(t.shell.is_shortcut_registered("Escape"));
        set_phase(Phase::Countdown);
        EXPECT_TRUE(t.shell.is_shortcut_registered("Escape"));
        set_phase(Phase::Idle);
        EXPECT_FALSE(t.shell.is_shortcut_registered("Escape"));
    }
}

TEST_F(Shortcuts, ATakenEscapeLeavesTheCountdownWithoutIt) {
    testing::LogRecorder logs;
    // With Escape taken, the countdown goes ahead without it. The expected log text stops at the
    // colon, so the reason that follows is not pinned.
    t.shell.taken_shortcuts.insert("Escape");
    set_phase(Phase::Countdown);
    EXPECT_FALSE(t.shell.is_shortcut_registered("Escape"));
    EXPECT_EQ(logs.count("[zolvik/hotkey] Esc will not cancel this countdown: "), 1u);
}

}  // namespace
}  // namespace zolvik

/*
 * Checks recovery when a microphone fails. For a recording, recover_microphone waits, opens
 * another device and moves the recording's sinks onto it, and keeps retrying while still_recording
 * answers true. A preview microphone is closed and not searched for. The fixture builds a fake
 * host with two devices and a controller over it. record_on_default puts the default microphone
 * into the controller with a recorder's sinks, and recover runs the coroutine on the task pool and
 * hands back a future.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "state/controller.h"
#include "session/live_session.h"
#include "session/microphone_recovery.h"
#include "session/recording_sinks.h"
#include "session/selected_microphone.h"
#include "support/audio_test_helpers.h"
#include "support/fake_platform/fake_audio_host.h"
#include "support/test_app.h"
#include "session/microphone.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using platform::SampleFormat;
using testing::LogLines;
using testing::SinkRecorder;

// Short waits keep the retry loop fast in tests; the defaults, checked below, are 600 ms and 1400
// ms.
constexpr RecoveryTimings kQuick{10ms, 20ms};

class MicrophoneRecoveryTest : public ::testing::Test {
protected:
    MicrophoneRecoveryTest() {
        host.add_device("Desk Mic", {48000, 1, SampleFormat::F32});
        host.add_device("Headset", {16000, 1, SampleFormat::I16});
        test.app->audio = &host;
        ctl = Controller::create(test.app, Snapshot{}, std::nullopt, std::nullopt);
    }
    // Takes whatever microphone the controller still holds and closes it, so no stream outlives
    // the test.
    ~MicrophoneRecoveryTest() override { close_microphone(ctl->exchange_microphone(nullptr)); }

    // Opens the default microphone into the controller's slot with a recording's sinks on it.
    void record_on_default() {
        auto opened = open_selected_microphone(*ctl);
        ASSERT_TRUE(opened.ok()) << opened.error();
        // The sinks go on before the microphone enters the controller's slot.
        set_audio_sinks(*opened.value()->sink_slot(), recorder.sinks(std::chrono::steady_clock::now()));
        ctl->exchange_microphone(opened.value());
    }

    std::future<void> recover(std::function<bool()> still_recording) {
        // use_future makes the coroutine's end, or its exception, visible through the future;
        // get() rethrows it.
        return asio::co_spawn(runtime::task_pool(), recover_microphone(ctl, std::move(still_recording), kQuick),
                              asio::use_future);
    }

    testing::TestApp test;
    testing::FakeAudioHost host;
    std::shared_ptr<Controller> ctl;
    SinkRecorder recorder;
    LogLines logs;
};

TEST_F(MicrophoneRecoveryTest, SpecifiedRhythm) {
    const RecoveryTimings timings;
    EXPECT_EQ(timings.before_attempt, 600ms);
    EXPECT_EQ(timings.after_failure, 1400ms);
}

// A recording continues only while a live session is installed and its stopping flag is zero.
TEST_F(MicrophoneRecoveryTest, TheRecordingRunsUntilItsFinishBegins) {
    EXPECT_FALSE(recording_continues(*ctl));
    auto live = std::make_shared<LiveSession>();
    ctl->exchange_live(live);
    EXPECT_TRUE(recording_continues(*ctl));
    live->stopping.store(1);
    EXPECT_FALSE(recording_continues(*ctl));
    ctl->exchange_live(nullptr);
}

TEST_F(MicrophoneRecoveryTest, AnUnpluggedRecordingMicrophoneIsReplacedThroughTheController) {
    // The whole road with the specified timings: stream error, the audio thread's report at its next
    // wait, on_device_lost, the recovery's first attempt after 600 ms.
    ctl->exchange_live(std::make_shared<LiveSession>());
    record_on_default();
    host.remove_device("Desk Mic");
    // The line is written just after the new microphone is in place.
    ASSERT_TRUE(testing::eventually([&] {
        auto microphone = ctl->microphone();
        return microphone && microphone->sample_rate() == 16000 &&
               logs.count("info", "[zolvik/audio] recording continues on another microphone") > 0;
    }));
    EXPECT_EQ(host.running_device(), "Headset");
    // One live stream left means the unplugged device's stream is gone.
    EXPECT_EQ(host.live_streams(), 1u);
    EXPECT_EQ(logs.count("info", "[zolvik/audio] recording continues on another microphone"), 1u);
    ctl->exchange_live(nullptr);
}

TEST_F(MicrophoneRecoveryTest, MovesTheSinksOntoTheReplacement) {
    record_on_default();
    ASSERT_EQ(host.running_device(), "Desk Mic");
    host.remove_device("Desk Mic");

    auto done = recover([] { return true; });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    done.get();

    auto microphone = ctl->microphone();
    ASSERT_TRUE(microphone);
    EXPECT_EQ(microphone->sample_rate(), 16000u);
    EXPECT_EQ(host.live_streams(), 1u);
    EXPECT_EQ(host.running_device(), "Headset");
    {
        std::lock_guard lock(microphone->sink_slot()->mutex);
        EXPECT_TRUE(microphone->sink_slot()->sinks.has_value());
    }
    EXPECT_EQ(logs.count("warning", "[zolvik/audio] the microphone went away; looking for another"), 1u);
    EXPECT_EQ(logs.count("info", "[zolvik/audio] recording continues on another microphone"), 1u);

    // The recording's audio goes on from the new microphone.
    ASSERT_TRUE(host.play(std::vector<std::int16_t>(480, 1000)));
    EXPECT_TRUE(testing::eventually([&] { return recorder.frame_count() == 1; }));
}

TEST_F(MicrophoneRecoveryTest, KeepsLookingUntilTheRecordingStops) {
    record_on_default();
    std::weak_ptr<GapRecord> gaps = recorder.gaps;
    host.remove_device("Desk Mic");
    // With both devices gone every attempt fails and logs the no-microphone warning.
    host.remove_device("Headset");
    std::atomic<bool> recording{true};
    auto done = recover([&] { return recording.load(); });

    ASSERT_TRUE(testing::eventually(
        [&] { return logs.count("warning", "[zolvik/audio] no microphone yet: No microphone is connected.") >= 3; }));
    // The future is not ready while the recording goes on.
    EXPECT_NE(done.wait_for(0ms), std::future_status::ready);
    recording = false;
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    done.get();

    EXPECT_FALSE(ctl->microphone());
    EXPECT_EQ(host.live_streams(), 0u);
    // The sinks were dropped with the search: only the test's own reference to the record is left.
    recorder.gaps.reset();
    EXPECT_TRUE(gaps.expired());
    EXPECT_EQ(logs.count("recording continues on another microphone"), 0u);
}

TEST_F(MicrophoneRecoveryTest, ARecordingThatStopsWhileTheMicrophoneOpensGetsNothing) {
    record_on_default();
    host.remove_device("Desk Mic");
    int checks = 0;
    // The first look answers true and the second false. The replacement is opened, the second
    // stream built, and then closed without sinks because the recording has stopped.
    auto done = recover([&] { return ++checks < 2; });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    done.get();
    EXPECT_EQ(checks, 2);
    EXPECT_FALSE(ctl->microphone());
    EXPECT_EQ(host.streams_built(), 2u);
    EXPECT_EQ(host.live_streams(), 0u);
}

// The finish that clears the sinks starts after the last look has said the recording goes on, but
// before the sinks are installed; the replacement must still end without sinks.
TEST_F(MicrophoneRecoveryTest, AFinishThatBeginsJustAfterTheLastLookStillTakesTheSinksOffTheReplacement) {
    record_on_default();
    host.remove_device("Desk Mic");
    std::thread finish;
    int looks = 0;
    auto done = recover([&] {
        // The second look is the last before the sinks go onto the replacement; the recording's finish
        // begins right after it answered that the recording goes on.
        if (++looks == 2) {
            // clear_recording_sinks runs on its own thread, racing the install that follows this
            // look.
            finish = std::thread([this] { clear_recording_sinks(*ctl); });
            // Time for a finish that is not held back to run to its end before the sinks are installed.
            std::this_thread::sleep_for(50ms);
        }
        // Looks one and two answer true; any later look answers false.
        return looks <= 2;
    });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    done.get();
    // Joining before the checks makes sure the finish has completed.
    finish.join();

    auto microphone = ctl->microphone();
    ASSERT_TRUE(microphone);
    EXPECT_EQ(microphone->sample_rate(), 16000u);
    std::lock_guard lock(microphone->sink_slot()->mutex);
    EXPECT_FALSE(microphone->sink_slot()->sinks.has_value()) << "the sinks outlived the finish that cleared them";
}

TEST_F(MicrophoneRecoveryTest, APreviewMicrophoneThatFailsIsClosedAndNotSearchedFor) {
    auto opened = open_selected_microphone(*ctl);
    ASSERT_TRUE(opened.ok());
    ctl->exchange_microphone(opened.value());
    // Overwriting the result drops the test's reference, so the controller holds the only one.
    opened = make_error("handed over");

    // The whole road: the stream error, the audio thread's report, the controller's recovery.
    host.fail_streams("Entity killed");
    // Playing a chunk lets the audio thread notice the failed stream and report it.
    ASSERT_TRUE(host.play(std::vector<float>(480, 0.0f)));
    ASSERT_TRUE(testing::eventually([&] { return !ctl->microphone() && host.live_streams() == 0; }));
    // The extra wait gives a wrongly started search time to build a second stream, which must not
    // happen.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(host.streams_built(), 1u);
    // No "went away" warning means no recovery began for a preview microphone.
    EXPECT_EQ(logs.count("went away"), 0u);
}

TEST_F(MicrophoneRecoveryTest, LevelsReachThePagesAndTheChosenMicrophoneIsOpened) {
    ctl->set_chosen_mic("Headset");
    auto opened = open_selected_microphone(*ctl);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(host.running_device(), "Headset");
    // Waiting one level period first lets the next chunk produce a level event.
    std::this_thread::sleep_for(60ms);  // past one level period
    // Full-scale 16-bit samples on the chosen device are expected to reach the pages as level
    // "1.0".
    ASSERT_TRUE(host.play(std::vector<std::int16_t>(160, 32767)));
    EXPECT_TRUE(testing::eventually([&] { return !test.shell.payloads_of("zolvik://level").empty(); }));
    EXPECT_EQ(test.shell.payloads_of("zolvik://level").front(), "1.0");
    close_microphone(opened.value());
}

}  // namespace
}  // namespace zolvik

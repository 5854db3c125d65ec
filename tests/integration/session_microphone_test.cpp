/*
 * Drives the session through its command dispatch and checks how the microphone opens and closes.
 * The first test hooks audio-stream building to record which thread each build runs on. It then
 * checks that the preview, a device change and a recording's start all build on the blocking pool.
 * The second test holds the microphone's sink slot to pause a recording's start between the
 * controller taking the recording and the phase turning to recording. A stop sent in that window
 * must still end in idle, with nothing left open or installed.
 */
#include <mutex>
#include <string>
#include <vector>

#include "app/commands.h"
#include "runtime/runtime.h"
#include "session/microphone.h"
#include "session_fixture.h"

namespace zolvik::testing {
namespace {

class SessionMicrophoneTest : public SessionTest {
public:
    // Dispatches the command synchronously. It fails the test at once if no reply comes back, and
    // it fails the test without stopping if the reply is an error. The command name is added to
    // both failure messages.
    void send(const std::string& name, Json args = Json::object()) {
        auto reply = dispatch_command(t.app, name, args);
        ASSERT_TRUE(reply.has_value()) << name;
        EXPECT_TRUE(reply->ok()) << name;
    }
};

TEST_F(SessionMicrophoneTest, EveryOpeningOfTheMicrophoneRunsOnTheBlockingPool) {
    std::mutex mutex;
    std::vector<std::string> where;
    // Runs on whichever thread builds the stream, not on the test thread, so the shared vector is
    // only touched under the mutex.
    audio.on_build([&] {
        std::lock_guard lock(mutex);
        where.push_back(runtime::blocking_pool().get_executor().running_in_this_thread() ? "blocking pool"
                                                                                          : "elsewhere");
    });

    send("set_mic_preview", {{"on", true}});
    ASSERT_TRUE(eventually([&] { return ctl->microphone() != nullptr; }));
    send("select_mic", {{"name", "Desk Mic"}});
    // With the preview on, picking another device builds a second stream, so the count reaches two
    // before the next step.
    ASSERT_TRUE(eventually([&] { return audio.streams_built() == 2 && ctl->microphone() != nullptr; }));
    send("set_mic_preview", {{"on", false}});
    ASSERT_TRUE(eventually([&] { return ctl->microphone() == nullptr; }));
    send("start_recording");
    // The preview is off, so the recording's own microphone is the third build.
    ASSERT_TRUE(eventually([&] { return audio.streams_built() == 3; }));
    send("stop_recording");
    ASSERT_TRUE(wait_phase(Phase::Idle));
    ASSERT_TRUE(eventually([&] { return ctl->microphone() == nullptr; }));

    std::lock_guard lock(mutex);
    EXPECT_EQ(where, (std::vector<std::string>{"blocking pool", "blocking pool", "blocking pool"}))
        << "the level preview, another microphone chosen, a recording's start";
}

TEST_F(SessionMicrophoneTest, AStopAsTheRecordingEntersItsSlotLeavesNoMicrophoneOpenAndNoPhaseBehind) {
    ScreenFeeder feeder(screen);
    send("start_recording");
    ASSERT_TRUE(eventually([&] { return ctl->microphone() != nullptr; }));
    auto microphone = ctl->microphone();
    {
        // Holding the microphone's sink slot stops the start right where it routes the audio: after the
        // recording went into the controller's slot and before the phase says recording.
        std::unique_lock hold(microphone->sink_slot()->mutex);
        // The start has already put the recording into the controller's slot, but it is stuck on
        // the held sink-slot lock.
        ASSERT_TRUE(eventually([&] { return ctl->live() != nullptr; }));
        send("stop_recording");
        ASSERT_TRUE(wait_phase(Phase::Finishing));
    }
    // Once the lock is released, the blocked start resumes behind the stop. The longer limit gives
    // both time to settle into idle.
    ASSERT_TRUE(eventually([&] { return phase() == 0 && phase_trail().back() == "idle"; }, std::chrono::seconds(10)));

    EXPECT_EQ(phase_trail(), (std::vector<std::string>{"countdown", "starting", "finishing", "idle"}));
    EXPECT_EQ(ctl->live(), nullptr);
    EXPECT_EQ(ctl->microphone(), nullptr) << "the microphone stayed open in idle";
    EXPECT_EQ(audio.live_streams(), 0u);
    std::lock_guard lock(microphone->sink_slot()->mutex);
    // The sinks are read under the slot's own mutex, as the microphone code reads them.
    EXPECT_FALSE(microphone->sink_slot()->sinks.has_value()) << "the finished recording's sinks stayed installed";
}

}  // namespace
}  // namespace zolvik::testing

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include <boost/asio/use_future.hpp>

#include "state/controller.h"
#include "linux/pulse_audio_host.h"
#include "session/live_session.h"
#include "session/microphone_recovery.h"
#include "session/selected_microphone.h"
#include "support/audio_test_helpers.h"
#include "support/headless_pulse.h"
#include "support/test_app.h"
#include "session/microphone.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using testing::SinkRecorder;

constexpr double kDeskToneHz = 440;
constexpr double kBackupToneHz = 660;

// Two microphones fed by the test through pipe sources: a stereo one with a 440 Hz tone (the default) and
// a mono one with 660 Hz.
class PulseMicrophoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = pulse.start({});
        ASSERT_TRUE(started.ok()) << started.error();
        const auto folder = pulse.folder();
        auto desk = pulse.pactl("load-module module-pipe-source source_name=deskmic file=" + (folder / "desk").string() +
                                " format=float32le rate=48000 channels=2 "
                                "source_properties=device.description=Desk_Microphone");
        ASSERT_TRUE(desk.ok()) << desk.error();
        desk_module = desk.value().substr(0, desk.value().find_first_of("\n"));
        auto backup = pulse.pactl("load-module module-pipe-source source_name=backup file=" + (folder / "backup").string() +
                                  " format=float32le rate=48000 channels=1 "
                                  "source_properties=device.description=Backup_Microphone");
        ASSERT_TRUE(backup.ok()) << backup.error();
        desk_tone = std::make_unique<testing::ToneFeeder>(folder / "desk", kDeskToneHz, 48000, 2);
        backup_tone = std::make_unique<testing::ToneFeeder>(folder / "backup", kBackupToneHz, 48000, 1);
        ASSERT_TRUE(pulse.pactl("set-default-source deskmic").ok());
        auto made = platform::PulseAudioHost::create();
        ASSERT_TRUE(made.ok()) << made.error();
        host = std::move(made.value());
        test.app->audio = host.get();
        ctl = Controller::create(test.app, Snapshot{}, std::nullopt, std::nullopt);
    }
    void TearDown() override {
        if (!ctl) return;
        ctl->exchange_live(nullptr);
        close_and_wait(ctl->exchange_microphone(nullptr));
    }

    // A closed microphone's audio thread still hands on what was queued before the stream closed (a
    // two-second block takes a while) to the recorder and the application, and lets go of the sink slot
    // as it ends: whatever it reports to must stay until then.
    static void close_and_wait(std::shared_ptr<Microphone> microphone) {
        if (!microphone) return;
        std::weak_ptr<SinkSlot> slot = microphone->sink_slot();
        close_microphone(microphone);
        microphone.reset();
        EXPECT_TRUE(testing::eventually([&] { return slot.expired(); }, 10s)) << "the audio thread did not end";
    }

    static std::vector<float> samples_of(const std::vector<SinkRecorder::Frame>& frames) {
        std::vector<float> out;
        for (const auto& frame : frames)
            for (auto s : frame.samples) out.push_back(float(s) / 32768.0f);
        return out;
    }

    testing::HeadlessPulse pulse;
    std::string desk_module;
    std::unique_ptr<testing::ToneFeeder> desk_tone, backup_tone;
    std::unique_ptr<platform::PulseAudioHost> host;
    testing::TestApp test;
    // The microphone handed to the controller writes here until TearDown has closed it and its audio
    // thread has ended, after the test's own scope.
    SinkRecorder recorder;
    std::shared_ptr<Controller> ctl;
};

TEST_F(PulseMicrophoneTest, ListsSourcesWithoutMonitorsAndNamesTheDefault) {
    auto devices = host->input_devices();
    ASSERT_TRUE(devices.ok()) << devices.error();
    std::vector<std::string> names;
    for (const auto& device : devices.value()) names.push_back(device.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Desk_Microphone", "Backup_Microphone"}));

    auto preferred = host->default_input_device();
    ASSERT_TRUE(preferred.has_value());
    EXPECT_EQ(preferred->name, "Desk_Microphone");
    auto config = host->default_input_config(*preferred);
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(config->sample_rate, 48000u);
    EXPECT_EQ(config->channels, 2u);
    EXPECT_EQ(config->format, platform::SampleFormat::F32);
}

TEST_F(PulseMicrophoneTest, CapturesTheToneAtSixteenKilohertzAndMovesToAnotherSourceWhenItsGoesAway) {
    // A recording in the controller, so a lost microphone is looked for again.
    ctl->exchange_live(std::make_shared<LiveSession>());
    auto opened = open_selected_microphone(*ctl);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened.value()->sample_rate(), 48000u);
    set_audio_sinks(*opened.value()->sink_slot(), recorder.sinks(std::chrono::steady_clock::now()));
    ctl->exchange_microphone(opened.value());
    opened = make_error("handed over");

    // Three seconds of relay frames.
    ASSERT_TRUE(testing::eventually([&] { return recorder.frame_count() >= 100; }, 15s));
    std::vector<SinkRecorder::Frame> first;
    {
        std::lock_guard lock(recorder.mutex);
        first = recorder.frames;
    }
    for (std::size_t i = 1; i < first.size(); ++i) ASSERT_EQ(first[i].offset_ms, first[i - 1].offset_ms + 30);
    const auto tone = samples_of(std::vector<SinkRecorder::Frame>(first.begin(), first.begin() + 100));
    EXPECT_NEAR(testing::dominant_frequency(tone, 16000, 300, 1000), kDeskToneHz, kDeskToneHz * 0.02);
    EXPECT_GT(testing::rms(tone), 0.05);

    // The desk microphone goes away in the middle of the recording.
    ASSERT_TRUE(pulse.pactl("unload-module " + desk_module).ok());
    const std::size_t before = recorder.frame_count();
    ASSERT_TRUE(testing::eventually(
        [&] {
            auto microphone = ctl->microphone();
            return microphone && recorder.frame_count() >= before + 60;
        },
        15s));

    std::vector<SinkRecorder::Frame> later;
    {
        std::lock_guard lock(recorder.mutex);
        later.assign(recorder.frames.end() - 40, recorder.frames.end());
    }
    EXPECT_NEAR(testing::dominant_frequency(samples_of(later), 16000, 300, 1000), kBackupToneHz, kBackupToneHz * 0.02);
    std::lock_guard lock(recorder.gaps->mutex);
    ASSERT_EQ(recorder.gaps->gaps.size(), 1u);
    EXPECT_GT(recorder.gaps->gaps[0].second, recorder.gaps->gaps[0].first + 100);
}

TEST_F(PulseMicrophoneTest, SourcesInTwentyFourBitsOrAboveFortyEightKilohertzAreReadInAFormThatRecords) {
    struct Case {
        const char* format;
        std::uint32_t rate;
        std::uint32_t read_at;
    };
    const Case cases[] = {{"s24le", 48000, 48000}, {"s16le", 96000, 48000}, {"s24-32le", 192000, 48000},
                          {"s24le", 44100, 44100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " at " + std::to_string(c.rate));
        const std::string tag = std::string("hires") + std::to_string(&c - cases);
        // A tone played into a sink of that format, heard through a source of the same format.
        ASSERT_TRUE(pulse.pactl("load-module module-null-sink sink_name=" + tag + "sink format=" + c.format +
                                " rate=" + std::to_string(c.rate) + " channels=1").ok());
        ASSERT_TRUE(pulse.pactl("load-module module-sine sink=" + tag + "sink frequency=440").ok());
        auto source = pulse.pactl("load-module module-remap-source source_name=" + tag + " master=" + tag +
                                  "sink.monitor format=" + c.format + " rate=" + std::to_string(c.rate) +
                                  " channels=1 source_properties=device.description=" + tag);
        ASSERT_TRUE(source.ok()) << source.error();
        ASSERT_TRUE(pulse.pactl("set-default-source " + tag).ok());

        auto opened = open_selected_microphone(*ctl);
        ASSERT_TRUE(opened.ok()) << opened.error();
        EXPECT_EQ(opened.value()->sample_rate(), c.read_at);
        SinkRecorder recorder;
        set_audio_sinks(*opened.value()->sink_slot(), recorder.sinks(std::chrono::steady_clock::now()));
        ASSERT_TRUE(testing::eventually([&] { return recorder.frame_count() >= 40; }, 15s));
        close_and_wait(std::move(opened.value()));
        std::vector<SinkRecorder::Frame> frames;
        {
            std::lock_guard lock(recorder.mutex);
            frames.assign(recorder.frames.begin(), recorder.frames.begin() + 40);
        }
        EXPECT_NEAR(testing::dominant_frequency(samples_of(frames), 16000, 300, 1000), 440, 440 * 0.02);
    }
}

TEST_F(PulseMicrophoneTest, ASourceThatHandsOverTwoSecondsAtOnceKeepsTheRecordingsMicrophone) {
    // The sound server's sine source works in blocks of its fixed latency (2 s), whatever the stream asks.
    ASSERT_TRUE(pulse.pactl("load-module module-sine-source source_name=blocks frequency=440 "
                            "source_properties=device.description=Block_Source").ok());
    ASSERT_TRUE(pulse.pactl("set-default-source blocks").ok());
    ctl->exchange_live(std::make_shared<LiveSession>());
    auto opened = open_selected_microphone(*ctl);
    ASSERT_TRUE(opened.ok()) << opened.error();
    set_audio_sinks(*opened.value()->sink_slot(), recorder.sinks(std::chrono::steady_clock::now()));
    ctl->exchange_microphone(opened.value());

    std::this_thread::sleep_for(6s);
    EXPECT_EQ(ctl->microphone(), opened.value());
    EXPECT_GE(recorder.frame_count(), 100u);  // at least 3 s of the 6 have arrived
    std::lock_guard lock(recorder.gaps->mutex);
    EXPECT_TRUE(recorder.gaps->gaps.empty());
}

// The host asks the server for 25 ms fragments and gathers smaller blocks up to that much before its data
// callback runs, whatever the source: one that posts small blocks of its own (a pipe, a sound server
// running a short quantum) and one that posts as often as its reader asks.
TEST_F(PulseMicrophoneTest, BuffersReachTheCallbackAFragmentAtATimeAndWhole) {
    // A tone played into a sink that runs at whatever latency its readers ask, heard through a source.
    ASSERT_TRUE(
        pulse.pactl("load-module module-null-sink sink_name=asked format=float32le rate=48000 channels=1").ok());
    ASSERT_TRUE(pulse.pactl("load-module module-sine sink=asked frequency=440").ok());
    ASSERT_TRUE(pulse.pactl("load-module module-remap-source source_name=askedmic master=asked.monitor "
                            "format=float32le rate=48000 channels=1 "
                            "source_properties=device.description=Asked_Microphone").ok());
    struct Case {
        const char* source;
        const char* device;
    };
    const Case cases[] = {
        {"a pipe source posting the feeder's 10 ms blocks", "Backup_Microphone"},
        {"a source that posts as often as its reader asks", "Asked_Microphone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        std::optional<platform::AudioDevice> device;
        const auto devices = host->input_devices();
        ASSERT_TRUE(devices.ok()) << devices.error();
        for (const auto& d : devices.value())
            if (d.name == c.device) device = d;
        ASSERT_TRUE(device.has_value());
        auto config = host->default_input_config(*device);
        ASSERT_TRUE(config.ok()) << config.error();
        ASSERT_EQ(config.value().format, platform::SampleFormat::F32);
        const std::size_t bytes_per_ms = config.value().sample_rate * config.value().channels * sizeof(float) / 1000;

        std::mutex mutex;
        std::vector<std::size_t> buffers;
        auto stream = host->build_input_stream(
            *device, config.value(),
            [&](const void* data, std::size_t bytes) {
                std::lock_guard lock(mutex);
                if (data) buffers.push_back(bytes);
            },
            [](const std::string&) {});
        ASSERT_TRUE(stream.ok()) << stream.error();
        ASSERT_TRUE(stream.value()->start().ok());
        auto total_now = [&] {
            std::lock_guard lock(mutex);
            return std::accumulate(buffers.begin(), buffers.end(), std::size_t{0});
        };
        // However long the start takes, a second and a half of sound comes through: nothing is held back
        // for good.
        EXPECT_TRUE(testing::eventually([&] { return total_now() >= 1500 * bytes_per_ms; }, 30s));
        stream.value().reset();

        std::lock_guard lock(mutex);
        ASSERT_FALSE(buffers.empty());
        // No buffer is shorter than a fragment, so the audio thread wakes at most 40 times a second.
        const std::size_t fragment = 25 * bytes_per_ms;
        const auto shortest = *std::min_element(buffers.begin(), buffers.end());
        EXPECT_GE(shortest, fragment) << "the shortest buffer holds " << shortest / bytes_per_ms << " ms";
        // Nor much longer, so a relay frame waits about one buffer. A slow moment may gather more into one,
        // but not into most of them.
        auto sizes = buffers;
        std::nth_element(sizes.begin(), sizes.begin() + sizes.size() / 2, sizes.end());
        EXPECT_LT(sizes[sizes.size() / 2], 2 * fragment)
            << "the middle buffer holds " << sizes[sizes.size() / 2] / bytes_per_ms << " ms, of " << buffers.size()
            << " buffers";
    }
}

TEST(PulseAudioHostWithoutServer, AnswersAtOnceWithNoMicrophone) {
    testing::TempDir dir;
    ::setenv("PULSE_SERVER", ("unix:" + (dir.path() / "nothing-here").string()).c_str(), 1);
    auto made = platform::PulseAudioHost::create();
    ASSERT_TRUE(made.ok()) << made.error();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(made.value()->input_devices().ok());
    EXPECT_FALSE(made.value()->default_input_device().has_value());
    auto opened = open_microphone(*made.value(), "Desk_Microphone", {});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "No microphone is connected.");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
}

}  // namespace
}  // namespace zolvik

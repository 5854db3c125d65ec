/*
 * Tests the screen capture of a recording. The pure rules come first: the captured frame size,
 * which monitor is taken under the pointer, when recording is permitted, and the default bounds.
 * CaptureFlow then runs start_capture against a fake screen source with short waits. It feeds the
 * source pattern frames and a tone through append_mic_audio, ends the capture with
 * stop_capture_blocking, and probes the fragmented MP4 segments the sink kept. renew replaces the
 * shared capture state for each capture, and the tests read its writer and latest frame only under
 * their mutexes.
 */
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/startup_steps.h"
#include "media/segment_writer.h"
#include "session/append_mic_audio.h"
#include "session/capture_shared.h"
#include "session/start_capture.h"
#include "session/stop_capture.h"
#include "support/audio_test_helpers.h"
#include "support/fake_platform/fake_screen_source.h"
#include "support/mp4_probe.h"
#include "support/test_app.h"
#include "session/recording_permitted.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using platform::Monitor;
using platform::Point;
using platform::Rect;

TEST(CaptureFrameSize, KeepsTheLongSideAtMost1920AndBothSidesEven) {
    struct Case {
        Rect frame;
        double scale;
        int width, height;
    };
    // The monitor's frame is multiplied by its scale to get pixels. The long side is capped at
    // 1920 with the ratio kept, and each side is rounded to an even number. For example, 6048 x
    // 3928 shrinks by 1920/6048, giving a height of 1246.98; that is 623.49 halves, which rounds
    // to 1246. Sides below 2 come out as 2.
    const Case cases[] = {
        {{0, 0, 3024, 1964}, 2.0, 1920, 1246},  // a 6048 x 3928 pixel display
        {{0, 0, 1280, 800}, 1.0, 1280, 800},    // never enlarged
        {{0, 0, 1920, 1080}, 1.0, 1920, 1080},
        {{0, 0, 3840, 2160}, 1.0, 1920, 1080},
        {{0, 0, 1080, 1920}, 1.0, 1080, 1920},  // portrait: the height is the long side
        {{0, 0, 1001, 601}, 1.0, 1002, 602},    // odd sides round to even, halves away from zero
        {{0, 0, 1, 1}, 1.0, 2, 2},
        {{0, 0, 0, 0}, 1.0, 2, 2},
    };
    for (const auto& c : cases) {
        const auto [w, h] = capture_frame_size(Monitor{1, "m", c.frame, c.scale});
        EXPECT_EQ(w, c.width) << c.frame.width << "x" << c.frame.height << "@" << c.scale;
        EXPECT_EQ(h, c.height) << c.frame.width << "x" << c.frame.height << "@" << c.scale;
    }
}

TEST(ChooseDisplay, TakesTheMonitorUnderThePointerWithHalfOpenFrames) {
    const std::vector<Monitor> monitors{{1, "left", {0, 0, 1920, 1080}, 1}, {2, "right", {1920, 0, 1280, 1024}, 1}};
    struct Case {
        std::optional<Point> pointer;
        std::optional<std::size_t> chosen;
    };
    // A frame holds x from its left edge up to, but not including, left plus width, and the same
    // for y. A pointer on no monitor, or no pointer at all, falls back to index 0; only an empty
    // monitor list gives no display.
    const Case cases[] = {
        {Point{100, 100}, 0},
        {Point{2000, 500}, 1},   // on the secondary display
        {Point{1920, 0}, 1},     // a left edge belongs to its monitor
        {Point{1919.5, 0}, 0},
        {Point{3200, 10}, 0},    // exactly on the right edge of the last one: the first
        {Point{2000, 1024}, 0},  // exactly on its bottom edge: the first
        {Point{-5, 5}, 0},
        {std::nullopt, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_display(monitors, c.pointer), c.chosen)
            << (c.pointer ? std::to_string(c.pointer->x) + "," + std::to_string(c.pointer->y) : "no pointer");
    }
    EXPECT_EQ(choose_display({}, Point{0, 0}), std::nullopt);
}

TEST(RecordingPermitted, NeedsTheMicrophoneAndTheScreen) {
    struct Case {
        platform::MicAuthorization mic;
        bool screen;
        bool permitted;
    };
    // Only an authorized microphone together with allowed screen reading permits a recording;
    // every other microphone state refuses.
    const Case cases[] = {{platform::MicAuthorization::Authorized, true, true},
                          {platform::MicAuthorization::Authorized, false, false},
                          {platform::MicAuthorization::Denied, true, false},
                          {platform::MicAuthorization::NotDetermined, true, false},
                          {platform::MicAuthorization::Unavailable, true, false}};
    for (const auto& c : cases) {
        testing::TestApp test_app;
        test_app.permissions.mic = c.mic;
        test_app.permissions.screen_allowed = c.screen;
        EXPECT_EQ(recording_permitted(*test_app.app), c.permitted);
    }
}

TEST(CaptureTimings, DefaultsAreTheRecordingBounds) {
    const CaptureTimings timings;
    EXPECT_EQ(timings.content_wait, 10s);
    EXPECT_EQ(timings.start_wait, 10s);
    EXPECT_EQ(timings.stop_wait, 5s);
    EXPECT_EQ(timings.finish_wait, 10s);
    // 33,333 µs is one frame at 30 per second, the same pace that play() uses.
    EXPECT_EQ(kMinimumFrameInterval, std::chrono::microseconds(33'333));
    EXPECT_EQ(std::vector<std::uint32_t>(std::begin(kAacRates), std::end(kAacRates)),
              (std::vector<std::uint32_t>{8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}));
}

// A capture against the fake screen, with short bounds and a sink that keeps the segments.
class CaptureFlow : public ::testing::Test {
protected:
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 180;

    // One monitor exactly the size of the pattern frames, which keeps the capture size under the
    // 1920 cap at 320 x 180.
    void SetUp() override {
        screen.monitors = {{7, "main", {0, 0, kWidth, kHeight}, 1.0}};
        renew();
    }

    //! A capture state of its own for the next capture, and nothing received yet. The frames the tests
    //! play carry made-up times, delivered as fast as the machine allows: a segment clock ticking on the
    //! wall clock would cut a still-screen picture into a slow machine's playback and push its later
    //! frames out of order, so it stays quiet unless a test is about it.
    void renew(std::chrono::milliseconds segment_grace = std::chrono::hours(1)) {
        {
            // The sinks below take this same mutex because segments can arrive on the capture's
            // own threads while the test reads them; the still-screen test waits for them to
            // appear.
            std::lock_guard lock(mutex);
            segments.clear();
            stops.clear();
        }
        // The 200 ms waits keep each failing start well inside the two seconds that the failure
        // test allows, and a stop that never answers inside its 1.5 s.
        CaptureTimings timings;
        timings.content_wait = 200ms;
        timings.start_wait = 200ms;
        timings.stop_wait = 200ms;
        timings.segment_grace = segment_grace;
        // The capture state takes a sink for each finished segment, a sink for the text of a
        // system stop, and the timings.
        shared = new_capture_shared(
            [this](std::vector<std::uint8_t> segment) {
                std::lock_guard lock(mutex);
                segments.push_back(std::move(segment));
            },
            [this](std::string text) {
                std::lock_guard lock(mutex);
                stops.push_back(std::move(text));
            },
            timings);
    }

    // A rate is the microphone's sample rate; nullopt starts the capture with no microphone.
    Result<CaptureHandle> start(std::optional<std::uint32_t> rate = std::nullopt) {
        return start_capture(shared, rate, screen);
    }

    // Plays `count` frames of the moving pattern, 1/30 s apart from the capture's start.
    void play(const CaptureHandle& handle, int first, int count) {
        for (int i = first; i < first + count; ++i) {
            // Frame i is stamped i times 33,333 µs after the start, so frame 30 lands at 999,990
            // µs, the 1 s the probe checks. The test fails at once if the source refuses a frame.
            ASSERT_TRUE(screen.deliver(testing::pattern_frame(kWidth, kHeight, i, handle.started + i * 33'333us)));
        }
    }

    // A 440 Hz tone in chunks of 10 ms, the first with the offset as the audio thread sends it.
    void tone(std::uint32_t rate, std::uint64_t offset_ms, int chunks) {
        // A hundredth of the rate is 10 ms of audio, for example 480 samples at 48 kHz.
        const std::size_t n = rate / 100;
        for (int c = 0; c < chunks; ++c) {
            std::vector<float> samples(n);
            for (std::size_t i = 0; i < n; ++i) {
                // The phase counts from the first chunk's first sample, so the sine runs on across
                // chunk borders.
                samples[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(c * n + i) / rate));
            }
            // Only the first chunk carries an offset; the later chunks carry none and follow on
            // from it.
            append_mic_audio(*shared, samples, rate, c == 0 ? std::optional<std::uint64_t>(offset_ms) : std::nullopt);
        }
    }

    // Returns a copy taken under the lock, so the caller can inspect it while segments keep
    // arriving.
    std::vector<std::vector<std::uint8_t>> received() {
        std::lock_guard lock(mutex);
        return segments;
    }

    testing::FakeScreenSource screen;
    std::shared_ptr<CaptureShared> shared;
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> segments;
    std::vector<std::string> stops;
};

TEST_F(CaptureFlow, EachFailureOfTheStartHasItsSentence) {
    const std::string cannot_see =
        "Zolvik can't see your screen (denied). Allow it to read the X display, then reopen Zolvik.";
    struct Case {
        std::string name;
        std::function<void(testing::FakeScreenSource&)> arrange;
        std::string text;
    };
    // "denied" from the content query and "denied" from the start both give the same sentence,
    // which carries the error text in parentheses.
    const std::vector<Case> cases{
        {"no content", [](auto& s) { s.content_answer = testing::FakeScreenSource::Answer::Never; },
         "The screen could not be read. Allow Zolvik to read the X display, then try again."},
        {"content refused", [](auto& s) { s.content_error = "denied"; }, cannot_see},
        {"no display", [](auto& s) { s.monitors.clear(); }, "No display found."},
        {"stream refused", [](auto& s) { s.make_stream_error = "The output could not be added."; },
         "The output could not be added."},
        {"no start answer", [](auto& s) { s.start_answer = testing::FakeScreenSource::Answer::Never; },
         "The screen capture did not start."},
        {"start refused", [](auto& s) { s.start_error = "denied"; }, cannot_see},
    };
    for (const auto& c : cases) {
        testing::FakeScreenSource source;
        c.arrange(source);
        const auto began = std::chrono::steady_clock::now();
        auto handle = start_capture(shared, 48000, source);
        ASSERT_FALSE(handle.ok()) << c.name;
        EXPECT_EQ(handle.error(), c.text) << c.name;
        // Both waits are 200 ms from renew, so a step that never answers must give up long before
        // 2 s.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << c.name << ": the waits are bounded";
        std::lock_guard lock(shared->writer_mutex);
        EXPECT_FALSE(shared->writer.has_value()) << c.name;
    }
}

TEST_F(CaptureFlow, StreamsTheDisplayUnderThePointerAtTheComputedSize) {
    screen.monitors = {{1, "left", {0, 0, 1920, 1080}, 1.0}, {2, "right", {1920, 0, 3024, 1964}, 2.0}};
    // x = 2500 lies in the right monitor, which spans 1920 up to 4944. Its 3024 x 1964 frame at
    // scale 2 gives the 1920 x 1246 checked below.
    screen.pointer = Point{2500, 300};
    testing::LogLines logs;
    auto handle = start();
    ASSERT_TRUE(handle.ok()) << handle.error();
    ASSERT_EQ(screen.configurations.size(), 1u);
    EXPECT_EQ(screen.configurations[0].monitor_id, 2u);
    EXPECT_EQ(screen.configurations[0].width, 1920);
    EXPECT_EQ(screen.configurations[0].height, 1246);
    EXPECT_EQ(screen.configurations[0].minimum_frame_interval, std::chrono::microseconds(33'333));
    EXPECT_TRUE(screen.configurations[0].shows_cursor);
    EXPECT_EQ(logs.count("info", "[zolvik/capture] capturing display 2 at 1920x1246"), 1u);
    stop_capture_blocking(std::move(*handle));
}

TEST_F(CaptureFlow, RecordsFramesAndAudioIntoDecodableSegmentsInOrder) {
    auto handle = start(48000);
    ASSERT_TRUE(handle.ok()) << handle.error();
    play(*handle, 0, 75);  // 2.5 s
    tone(48000, 700, 150);  // 1.5 s of tone from 0.7 s on
    stop_capture_blocking(std::move(*handle));

    const auto all = received();
    // 2.5 s of video must give at least an init segment and three fragments. Each fragment's video
    // track must open on a sync sample and start later than the one before.
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(test::first_box_type(all[0]), "ftyp");
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_EQ(test::first_box_type(all[i]), "moof") << i;
    auto layout = test::read_fragments(all);
    ASSERT_TRUE(layout.ok()) << layout.error();
    double previous_start = -1;
    for (std::size_t i = 0; i < layout->segments.size(); ++i) {
        const auto* video = layout->track(i, "vide");
        ASSERT_NE(video, nullptr) << i;
        EXPECT_TRUE(video->starts_with_sync_sample) << i;
        EXPECT_GT(video->start, previous_start) << "segments arrive in order";
        previous_start = video->start;
    }
    auto probe = test::probe_mp4(test::concatenate(all));
    ASSERT_TRUE(probe.ok()) << probe.error();
    ASSERT_GE(probe->audio_stream, 0);
    const auto& audio = probe->streams[static_cast<std::size_t>(probe->audio_stream)];
    EXPECT_EQ(audio.codec, "aac");
    EXPECT_EQ(audio.sample_rate, 48000);
    EXPECT_EQ(audio.channels, 1);
    // The first sample louder than 0.05 marks where the tone begins. Its time plus the audio
    // track's start must fall within 5 ms of the 0.7 s offset the tone was sent with.
    std::size_t first = 0;
    while (first < probe->audio.size() && std::fabs(probe->audio[first]) < 0.05f) ++first;
    EXPECT_NEAR(static_cast<double>(first) / 48000 + static_cast<double>(probe->audio_start_us) / 1e6, 0.7, 0.005);
    EXPECT_EQ(probe->video_frames.size(), 75u);
    // Frame times count from the writer's start.
    EXPECT_NEAR(static_cast<double>(probe->video_frames.at(30).pts_us), 1'000'000, 100);

    std::lock_guard lock(shared->latest_frame_mutex);
    EXPECT_EQ(shared->latest_frame, nullptr) << "the stop drops the latest frame";
    EXPECT_EQ(shared->frame_count.load(), 75u);
}

// A microphone at a rate AAC cannot take is said once; no microphone at all is said nowhere. Either
// way the MP4 holds the video and no audio track.
TEST_F(CaptureFlow, WithoutAUsableMicrophoneTheVideoHasNoAudioTrack) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> mic_rate;
        std::uint32_t tone_rate;
        std::size_t warnings;
    };
    // 96 kHz is not in kAacRates, so the case expects one warning and no audio track. With no
    // microphone, the 48 kHz tone has nowhere to go and nothing is logged.
    const Case cases[] = {
        {"a rate AAC cannot take", 96000, 96000, 1},
        {"no microphone", std::nullopt, 48000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        testing::LogLines logs;
        auto handle = start(c.mic_rate);
        ASSERT_TRUE(handle.ok()) << handle.error();
        play(*handle, 0, 10);
        tone(c.tone_rate, 0, 20);
        stop_capture_blocking(std::move(*handle));
        // This first count takes every capture warning, so any other warning would fail the case.
        EXPECT_EQ(logs.count("warning", "[zolvik/capture]"), c.warnings);
        EXPECT_EQ(
            logs.count("warning", "[zolvik/capture] mic at 96000 Hz is not an AAC rate; the MP4 will have no audio track"),
            c.warnings);
        auto probe = test::probe_mp4(test::concatenate(received()));
        ASSERT_TRUE(probe.ok()) << probe.error();
        EXPECT_EQ(probe->audio_stream, -1);
        EXPECT_EQ(probe->video_frames.size(), 10u);
    }
}

TEST_F(CaptureFlow, AMicRateChangeEndsTheAudioTrackOnceAndTheVideoGoesOn) {
    testing::LogLines logs;
    auto handle = start(48000);
    ASSERT_TRUE(handle.ok()) << handle.error();
    play(*handle, 0, 30);
    // 50 chunks of 10 ms at 48 kHz are the half second of tone before the change. The two 44.1 kHz
    // runs, at 500 and 800 ms, must warn only once between them.
    tone(48000, 0, 50);
    tone(44100, 500, 30);
    tone(44100, 800, 30);
    play(*handle, 30, 30);
    stop_capture_blocking(std::move(*handle));
    EXPECT_EQ(logs.count("warning", "[zolvik/capture] mic changed to 44100 Hz; the MP4's audio track stops here"), 1u);
    auto probe = test::probe_mp4(test::concatenate(received()));
    ASSERT_TRUE(probe.ok()) << probe.error();
    EXPECT_EQ(probe->video_frames.size(), 60u);
    ASSERT_GE(probe->audio_stream, 0);
    // Half a second of tone went in before the change; nothing after it.
    std::size_t last = 0;
    for (std::size_t i = 0; i < probe->audio.size(); ++i) {
        if (std::fabs(probe->audio[i]) > 0.05f) last = i;
    }
    // The last loud sample, read at 48 kHz, must sit within 30 ms of the half second.
    EXPECT_NEAR(static_cast<double>(last) / 48000, 0.5, 0.03);
}

TEST_F(CaptureFlow, FramesBeforeTheWriterStartAreKeptButNotWritten) {
    auto handle = start();
    ASSERT_TRUE(handle.ok()) << handle.error();
    // A frame stamped 500 ms before the capture's start is counted and kept as the latest frame.
    // The probe below finds no video frame from it.
    ASSERT_TRUE(screen.deliver(testing::solid_frame(kWidth, kHeight, 1, 2, 3, handle->started - 500ms)));
    EXPECT_EQ(shared->frame_count.load(), 1u);
    {
        std::lock_guard lock(shared->latest_frame_mutex);
        ASSERT_NE(shared->latest_frame, nullptr);
    }
    stop_capture_blocking(std::move(*handle));
    auto probe = test::probe_mp4(test::concatenate(received()));
    ASSERT_TRUE(probe.ok()) << probe.error();
    EXPECT_TRUE(probe->video_frames.empty());
}

TEST_F(CaptureFlow, AStillScreenStillGivesASegmentEverySecond) {
    // The default grace brings back the segment clock that renew otherwise keeps quiet.
    renew(CaptureTimings{}.segment_grace);
    // The stream's first picture arrives before the writer exists; nothing changes afterwards.
    screen.start_answer = testing::FakeScreenSource::Answer::Now;
    auto handle = start();
    ASSERT_TRUE(handle.ok()) << handle.error();
    // One frame 10 ms in, then no more, so any further segments come from the clock alone.
    ASSERT_TRUE(screen.deliver(testing::pattern_frame(kWidth, kHeight, 1, handle->started + 10ms)));
    // Polls for up to five seconds, since the segments come on the clock's own schedule rather
    // than with frames.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (received().size() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // The init segment and the first second came out while the screen was still.
    ASSERT_GE(received().size(), 3u);
    stop_capture_blocking(std::move(*handle));
    const auto all = received();
    auto layout = test::read_fragments(all);
    ASSERT_TRUE(layout.ok()) << layout.error();
    ASSERT_GE(layout->segments.size(), 2u);
    // The second fragment must start at 1 s on a sync sample, and the first must cover 0 to 1 s.
    EXPECT_NEAR(layout->track(1, "vide")->start, 1.0, 0.001);
    EXPECT_TRUE(layout->track(1, "vide")->starts_with_sync_sample);
    EXPECT_NEAR(layout->track(0, "vide")->start, 0.0, 0.001);
    EXPECT_NEAR(layout->track(0, "vide")->duration, 1.0, 0.001);
}

TEST_F(CaptureFlow, ASystemStopIsLoggedAndReported) {
    testing::LogLines logs;
    auto handle = start();
    ASSERT_TRUE(handle.ok()) << handle.error();
    // The stop text must reach both the warning log and the stop sink, once each.
    ASSERT_TRUE(screen.system_stop("the display went away"));
    EXPECT_EQ(logs.count("warning", "[zolvik/capture] the system stopped the capture: the display went away"), 1u);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(stops, std::vector<std::string>{"the display went away"});
    }
    stop_capture_blocking(std::move(*handle));
}

TEST_F(CaptureFlow, AStopWithoutAnswerIsBoundedAndTheWriterStillFinishes) {
    // The source never answers the stop, so stop_capture_blocking must give up on its own. It must
    // still return within 1.5 s, with all 20 frames written, after asking the source to stop
    // exactly once.
    screen.stop_answer = testing::FakeScreenSource::Answer::Never;
    auto handle = start();
    ASSERT_TRUE(handle.ok()) << handle.error();
    play(*handle, 0, 20);
    const auto began = std::chrono::steady_clock::now();
    stop_capture_blocking(std::move(*handle));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
    auto probe = test::probe_mp4(test::concatenate(received()));
    ASSERT_TRUE(probe.ok()) << probe.error();
    EXPECT_EQ(probe->video_frames.size(), 20u);
    EXPECT_EQ(screen.stops, 1);
}

TEST_F(CaptureFlow, AWriterThatStoppedWritingIsReportedOnceAndFramesAreDropped) {
    testing::LogLines logs;
    auto handle = start(48000);
    ASSERT_TRUE(handle.ok()) << handle.error();
    play(*handle, 0, 3);
    {
        // The writer ends behind the capture's back, as a failed writer would.
        std::lock_guard lock(shared->writer_mutex);
        // After the writer is finished directly, the next frames and audio must log one error
        // between them, and the stop must not log another.
        ASSERT_TRUE(shared->writer->writer->finish(200'000).ok());
    }
    play(*handle, 3, 5);
    tone(48000, 300, 5);
    EXPECT_EQ(logs.count("error", "[zolvik/capture] writer is 2: unknown error"), 1u);
    // 8 is the three frames played before the writer ended plus the five played after it.
    EXPECT_EQ(shared->frame_count.load(), 8u) << "frames still become the latest frame";
    stop_capture_blocking(std::move(*handle));
    EXPECT_EQ(logs.count("error", "[zolvik/capture] writer is"), 1u);
}

TEST_F(CaptureFlow, AudioAfterTheStopIsIgnored) {
    auto handle = start(16000);
    ASSERT_TRUE(handle.ok()) << handle.error();
    play(*handle, 0, 3);
    stop_capture_blocking(std::move(*handle));
    const auto count = received().size();
    // A tone appended after the stop must add no segment, and the shared state must still hold no
    // writer.
    tone(16000, 0, 5);
    EXPECT_EQ(received().size(), count);
    std::lock_guard lock(shared->writer_mutex);
    EXPECT_FALSE(shared->writer.has_value());
}

}  // namespace
}  // namespace zolvik

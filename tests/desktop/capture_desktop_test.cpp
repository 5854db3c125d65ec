/*
 * Runs the real capture path against a 1280x720 Xvfb display and checks what it produces. SetUp
 * starts the server, wraps its display in an X11 screen source and builds the shared capture
 * state; that state's two callbacks feed the fixture, one appending each finished segment to
 * `segments`, the other storing the system stop's description in `stopped` and waking `stop_seen`.
 * Each test starts a capture on `shared` and `source`, changes or holds the screen, ends it with
 * stop_capture_blocking, and reads the segments back both as fragments and as one concatenated
 * MP4. The callbacks and the readers all take `mutex`, so reads from the test thread do not race
 * the writes.
 */
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "linux/x11_screen_source.h"
#include "session/capture_shared.h"
#include "session/start_capture.h"
#include "session/stop_capture.h"
#include "support/audio_test_helpers.h"
#include "support/mp4_probe.h"
#include "support/screen_painter.h"
#include "support/xvfb.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;

// Process CPU time in seconds, user plus system, with the microsecond parts summed before
// dividing: 0.6 s user and 0.5 s system give 600000 + 500000 µs, which adds 1.1 s.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class CaptureOnXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        auto server = test::Xvfb::start(1280, 720);
        ASSERT_TRUE(server.ok()) << server.error();
        xvfb = std::move(*server);
        source = std::make_unique<platform::linux_x11::X11ScreenSource>(xvfb->display());
        // Default timings; a test that needs other timings replaces `shared` before starting a
        // capture, as the frozen-server test does.
        shared = make_shared_state({});
    }

    std::shared_ptr<CaptureShared> make_shared_state(CaptureTimings timings) {
        return new_capture_shared(
            [this](std::vector<std::uint8_t> segment) {
                std::lock_guard lock(mutex);
                segments.push_back(std::move(segment));
            },
            [this](std::string description) {
                std::lock_guard lock(mutex);
                stopped = std::move(description);
                stop_seen.notify_all();
            },
            timings);
    }

    // Polls every 10 ms for the first counted frame and answers false past the deadline, so the
    // caller's ASSERT fails instead of hanging.
    bool wait_for_frame(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (shared->frame_count.load() == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Copies under the lock, because segments may still be arriving while the caller inspects
    // them.
    std::vector<std::vector<std::uint8_t>> received() {
        std::lock_guard lock(mutex);
        return segments;
    }

    std::unique_ptr<test::Xvfb> xvfb;
    std::unique_ptr<platform::linux_x11::X11ScreenSource> source;
    std::shared_ptr<CaptureShared> shared;
    std::mutex mutex;
    std::condition_variable stop_seen;
    std::vector<std::vector<std::uint8_t>> segments;
    std::optional<std::string> stopped;  // what the system stop said
};

TEST_F(CaptureOnXvfb, AChangingScreenBecomesDecodableSegmentsOfAtMostThirtyFramesASecond) {
    auto painter = test::ScreenPainter::start(xvfb->display(), test::ScreenPainter::Mode::WholeScreen, 60);
    ASSERT_TRUE(painter.ok()) << painter.error();
    auto handle = start_capture(shared, std::nullopt, *source);
    ASSERT_TRUE(handle.ok()) << handle.error();
    // The painter changes the whole screen 60 times a second, twice the most the capture should
    // keep, so three seconds should give about 90 frames.
    std::this_thread::sleep_for(3s);
    stop_capture_blocking(std::move(*handle));
    (*painter)->stop();

    const auto all = received();
    auto layout = test::read_fragments(all);
    ASSERT_TRUE(layout.ok()) << layout.error();
    // One segment a second over three seconds gives at least three.
    ASSERT_GE(layout->segments.size(), 3u);
    for (std::size_t i = 0; i < layout->segments.size(); ++i) {
        const auto* video = layout->track(i, "vide");
        ASSERT_NE(video, nullptr);
        EXPECT_TRUE(video->starts_with_sync_sample) << i;
        EXPECT_LE(video->samples, 31u) << "segment " << i << " holds more than 30 frames a second";
        // The last segment is left out because the stop cuts it short.
        if (i + 1 < layout->segments.size()) {
            EXPECT_NEAR(video->duration, 1.0, 0.1) << i;
        }
    }
    auto probe = test::probe_mp4(test::concatenate(all));
    ASSERT_TRUE(probe.ok()) << probe.error();
    EXPECT_EQ(probe->streams.at(0).width, 1280);
    EXPECT_EQ(probe->streams.at(0).height, 720);
    EXPECT_GE(probe->video_frames.size(), 30u) << "a busy screen gives frames steadily";
    // 30 frames a second for three seconds, with six frames of slack.
    EXPECT_LE(probe->video_frames.size(), 3u * 30u + 6u);
    for (std::size_t i = 1; i < probe->packets.size(); ++i) {
        // 33'000 µs is just under 1/30 s (33 333 µs), so frames exactly 1/30 s apart pass.
        EXPECT_GE(probe->packets[i].pts_us - probe->packets[i - 1].pts_us, 33'000) << "frames closer than 1/30 s";
    }
}

TEST_F(CaptureOnXvfb, AStillScreenCostsAlmostNoEncoding) {
    ASSERT_TRUE(test::ScreenPainter::fill(xvfb->display(), 0x336699).ok());
    auto handle = start_capture(shared, std::nullopt, *source);
    ASSERT_TRUE(handle.ok()) << handle.error();
    // Lets start-up work finish so only the steady still-screen cost is measured.
    std::this_thread::sleep_for(300ms);
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(3s);
    const double cpu_used = cpu_seconds() - cpu_before;
    stop_capture_blocking(std::move(*handle));

    // One picture a second keeps the segments going; nothing else is grabbed or encoded.
    EXPECT_LT(cpu_used, 0.3) << "CPU seconds over three seconds of a still screen";
    auto probe = test::probe_mp4(test::concatenate(received()));
    ASSERT_TRUE(probe.ok()) << probe.error();
    // About one picture a second gives three or four over three seconds; six leaves room.
    EXPECT_LE(probe->video_frames.size(), 6u);
    auto layout = test::read_fragments(received());
    ASSERT_TRUE(layout.ok()) << layout.error();
    EXPECT_GE(layout->segments.size(), 3u) << "still one segment a second";
}

TEST_F(CaptureOnXvfb, AStopKeepsItsBoundWhileTheXServerIsFrozen) {
    CaptureTimings timings;
    // A short stop bound, so that a stop stuck on the frozen server would show against the 2 s
    // limit below.
    timings.stop_wait = 300ms;
    shared = make_shared_state(timings);
    auto handle = start_capture(shared, std::nullopt, *source);
    ASSERT_TRUE(handle.ok()) << handle.error();
    ASSERT_TRUE(wait_for_frame(3s));

    test::FrozenXvfb frozen(*xvfb);
    // The grab thread's next request now waits for an answer that does not come.
    std::this_thread::sleep_for(200ms);
    const auto began = std::chrono::steady_clock::now();
    stop_capture_blocking(std::move(*handle));
    const auto took = std::chrono::steady_clock::now() - began;
    // Thawed only after timing, so the measured stop is the one made against the frozen server.
    frozen.thaw();
    EXPECT_LT(took, 2s) << "the stop waited for the frozen server";
    // The recording up to the freeze is kept.
    auto layout = test::read_fragments(received());
    ASSERT_TRUE(layout.ok()) << layout.error();
    EXPECT_GE(layout->segments.size(), 1u);
}

TEST_F(CaptureOnXvfb, AMonitorThatGoesAwayStopsTheCaptureAsTheSystemWould) {
    testing::LogLines logs;
    // Splits the 1280-wide screen into two 640-wide monitors and puts the pointer inside LEFT, the
    // monitor whose removal the test expects to stop the capture.
    ASSERT_EQ(test::run_with_display(xvfb->display(), "xrandr --setmonitor LEFT 640/169x720/190+0+0 none"), 0);
    ASSERT_EQ(test::run_with_display(xvfb->display(), "xrandr --setmonitor RIGHT 640/169x720/190+640+0 none"), 0);
    ASSERT_EQ(test::run_with_display(xvfb->display(), "xdotool mousemove 100 100"), 0);
    auto handle = start_capture(shared, std::nullopt, *source);
    ASSERT_TRUE(handle.ok()) << handle.error();
    ASSERT_TRUE(wait_for_frame(3s));

    // Another monitor going changes nothing for this one.
    ASSERT_EQ(test::run_with_display(xvfb->display(), "xrandr --delmonitor RIGHT"), 0);
    {
        std::unique_lock lock(mutex);
        // Waits the full 2.5 s and expects the predicate to stay false: removing RIGHT must not
        // trigger the stop callback.
        EXPECT_FALSE(stop_seen.wait_for(lock, 2500ms, [&] { return stopped.has_value(); }));
    }
    ASSERT_EQ(test::run_with_display(xvfb->display(), "xrandr --delmonitor LEFT"), 0);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(stop_seen.wait_for(lock, 5s, [&] { return stopped.has_value(); }));
        EXPECT_EQ(*stopped, "The display is no longer connected.");
    }
    // Exactly one warning, so the system stop is logged once.
    EXPECT_EQ(logs.count("warning",
                         "[zolvik/capture] the system stopped the capture: The display is no longer connected."),
              1u);
    // The handle is still stopped after the system stop, so the capture is always ended by the
    // test.
    stop_capture_blocking(std::move(*handle));
}

}  // namespace
}  // namespace zolvik

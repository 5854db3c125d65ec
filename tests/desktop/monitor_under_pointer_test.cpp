// The real program on a desktop split into two monitors side by side: a recording started with the
// pointer on the right one shows the island on that monitor and records that monitor alone.
#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "app/island.h"
#include "support/app_on_desktop.h"
#include "support/mp4_probe.h"
#include "support/screen_painter.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using test::wait_for;

constexpr auto kRecordOnEachMonitorFor = 3s;
// The average luma above which a picture is the white monitor (white is 235 in video range).
constexpr double kBrightLuma = 170;
// The desktop is 1920 x 1080 (top-left origin); the two monitors differ in width so that a recording of
// either one, or of the whole screen, is told apart by its size.
constexpr int kDesktopWidth = 1920, kDesktopHeight = 1080;
struct MonitorArea {
    const char* name;
    int x, width;
};
constexpr MonitorArea kLeft{"LEFT", 0, 1280};
constexpr MonitorArea kRight{"RIGHT", 1280, 640};

std::string setmonitor(const MonitorArea& m) {
    // Physical sizes at about 96 dpi; only the pixel areas matter here.
    return "xrandr --setmonitor " + std::string(m.name) + " " + std::to_string(m.width) + "/" +
           std::to_string(m.width * 254 / 960) + "x" + std::to_string(kDesktopHeight) + "/" +
           std::to_string(kDesktopHeight * 254 / 960) + "+" + std::to_string(m.x) + "+0 none";
}

TEST(MonitorUnderPointer, TheIslandAndTheRecordingFollowThePointerToTheRightMonitor) {
    const auto began = std::chrono::steady_clock::now();
    auto started = test::AppOnDesktop::start(test::kMicrophoneToneHz);
    ASSERT_TRUE(started.ok()) << started.error();
    auto env = std::move(started).value();
    const auto& display = env->desktop().display();
    // Listed left first, so falling back to the first monitor would pick the wrong one.
    ASSERT_EQ(test::run_with_display(display, setmonitor(kLeft) + " >/dev/null 2>&1"), 0);
    ASSERT_EQ(test::run_with_display(display, setmonitor(kRight) + " >/dev/null 2>&1"), 0);

    ASSERT_TRUE(env->store_device_token("zvd_desktop_monitor_token_1").ok());
    auto* app = env->launch({}, "app.log");
    ASSERT_TRUE(app);
    auto log = [&] { return env->output("app.log"); };
    ASSERT_TRUE(env->wait_until_set_up("app.log")) << log();

    // Near the right monitor's left edge, so an island centred on the pointer, or on the whole desktop,
    // lands somewhere else than one centred on the monitor.
    const int pointer_x = kRight.x + 40, pointer_y = 700;
    ASSERT_EQ(env->desktop().xdotool("mousemove " + std::to_string(pointer_x) + " " + std::to_string(pointer_y)), 0);
    // Black on the left, white on the right: what the recording shows tells which area it grabbed.
    ASSERT_TRUE(test::ScreenPainter::fill(display, 0x000000, kLeft.x, 0, kLeft.width, kDesktopHeight).ok());
    ASSERT_TRUE(test::ScreenPainter::fill(display, 0xffffff, kRight.x, 0, kRight.width, kDesktopHeight).ok());
    env->press_record_shortcut();

    // The island appears with the countdown. The page may resize it at once; a resize keeps the
    // horizontal centre and the bottom edge, so wait until it has settled.
    std::optional<test::XWindowInfo> shown;
    ASSERT_TRUE(wait_for(
        [&] {
            auto first = env->island();
            if (!first) return false;
            std::this_thread::sleep_for(300ms);
            auto again = env->island();
            if (!again || again->x != first->x || again->y != first->y || again->width != first->width ||
                again->height != first->height)
                return false;
            shown = again;
            return true;
        },
        15s))
        << "no island was shown\n" << log();

    // No window manager runs, so nothing reserves space: the right monitor's visible frame is its frame.
    // Frames here have their origin at the bottom left of the desktop, as the placement rule reads them.
    const platform::Rect right_frame{double(kRight.x), 0, double(kRight.width), double(kDesktopHeight)};
    const platform::Screen right_monitor{right_frame, right_frame, 1};
    const platform::Rect current{double(shown->x), double(kDesktopHeight - shown->y - shown->height),
                                 double(shown->width), double(shown->height)};
    const auto expected = island_frame_on(right_monitor, current);
    EXPECT_EQ(shown->x, int(expected.x)) << "island " << shown->width << "x" << shown->height << " at " << shown->x
                                         << "," << shown->y;
    EXPECT_EQ(shown->y, kDesktopHeight - int(expected.y) - shown->height)
        << "island " << shown->width << "x" << shown->height << " at " << shown->x << "," << shown->y;
    EXPECT_EQ(shown->x + shown->width / 2, kRight.x + kRight.width / 2) << "centred on the right monitor";

    ASSERT_TRUE(wait_for([&] { return !env->recording_ids().empty(); }, 20s)) << log();
    const auto id = env->recording_ids().front();
    ASSERT_TRUE(wait_for([&] { return env->recording(id)->segments.size() >= 2; }, 15s)) << log();
    std::this_thread::sleep_for(kRecordOnEachMonitorFor);
    env->press_record_shortcut();
    ASSERT_TRUE(wait_for([&] { return !env->recording(id)->stop_bodies.empty(); }, 20s)) << log();

    const auto rec = *env->recording(id);
    std::vector<std::vector<std::uint8_t>> segments;
    for (const auto& [seq, bytes] : rec.segments) segments.emplace_back(bytes.begin(), bytes.end());
    auto probe = test::probe_mp4(test::concatenate(segments));
    ASSERT_TRUE(probe.ok()) << probe.error();
    ASSERT_GE(probe->video_stream, 0);
    const auto& video = probe->streams.at(std::size_t(probe->video_stream));
    EXPECT_EQ(video.width, kRight.width) << "not the whole desktop (" << kDesktopWidth << ") nor the left monitor ("
                                         << kLeft.width << ")";
    EXPECT_EQ(video.height, kDesktopHeight);
    ASSERT_FALSE(probe->video_frames.empty()) << "the recording decodes to pictures";
    // White with the island, the pointer and the tray host's corner on it; the left monitor would be
    // black (16) and the whole desktop about a third white (90).
    double darkest = 255;
    for (const auto& picture : probe->video_frames) darkest = std::min(darkest, picture.mean_luma);
    EXPECT_GT(darkest, kBrightLuma) << "a picture shows more than the right monitor's white";
    EXPECT_TRUE(app->running()) << log();

    std::printf("island %dx%d at %d,%d (expected x %.0f, bottom edge %d); recording %dx%d, %zu segments, "
                "%zu pictures (darkest average luma %.1f); whole test %.1f s\n",
                shown->width, shown->height, shown->x, shown->y, expected.x, shown->y + shown->height, video.width,
                video.height, rec.segments.size(), probe->video_frames.size(), darkest,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
}

}  // namespace
}  // namespace zolvik

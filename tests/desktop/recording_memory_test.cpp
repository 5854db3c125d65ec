// The real program records again and again in one life, as a tray program does all day; what a
// recording takes (encoders, frame buffers, audio and relay buffers) must go back once it has ended.
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_on_desktop.h"
#include "support/process_memory.h"
#include "support/screen_painter.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using test::wait_for;

constexpr int kRecordings = 6;
constexpr auto kEachRecordingLasts = 3500ms;
// What the first recording sets up once (fonts, the island's page, the encoders' tables) may stay;
// from the second on, the recordings may leave no more than this behind in all. Without a leak the
// program grew 2.1 to 4.1 MB from the second recording to the sixth, also two runs at once on a loaded
// machine; with one 1080p frame (3 MB) kept per recording it grew 13 to 15 MB.
constexpr long kAllowedGrowthKb = 8 * 1024;

TEST(RecordingMemory, SixRecordingsInOneLifeLeaveNothingBehindAfterTheSecond) {
    auto started = test::AppOnDesktop::start(test::kMicrophoneToneHz);
    ASSERT_TRUE(started.ok()) << started.error();
    auto env = std::move(started).value();
    ASSERT_TRUE(env->store_device_token("zvd_desktop_memory_token_01").ok());
    auto* app = env->launch({}, "app.log");
    ASSERT_TRUE(app);
    auto log = [&] { return env->output("app.log"); };
    ASSERT_TRUE(env->wait_until_set_up("app.log")) << log();

    auto painter = test::ScreenPainter::start(env->desktop().display(), test::ScreenPainter::Mode::WholeScreen, 30);
    ASSERT_TRUE(painter.ok()) << painter.error();

    std::set<std::string> known;
    std::vector<long> idle_kb;
    for (int round = 1; round <= kRecordings; ++round) {
        env->press_record_shortcut();
        std::string id;
        ASSERT_TRUE(wait_for(
            [&] {
                for (const auto& candidate : env->recording_ids())
                    if (!known.contains(candidate)) id = candidate;
                return !id.empty();
            },
            20s))
            << "recording " << round << " was never made\n" << log();
        known.insert(id);
        std::this_thread::sleep_for(kEachRecordingLasts);
        env->press_record_shortcut();
        const std::string result_page = env->server().base_url() + "/r/" + id;
        ASSERT_TRUE(wait_for(
            [&] {
                auto opened = env->browser().opened();
                return env->recording(id)->committed &&
                       std::find(opened.begin(), opened.end(), result_page) != opened.end();
            },
            30s))
            << "recording " << round << " never finished\n" << log();
        EXPECT_GE(env->recording(id)->segments.size(), 3u) << "recording " << round;
        auto idle = test::settled_resident_kb(app->pid());
        ASSERT_TRUE(idle) << "the program is gone after recording " << round << "\n" << log();
        idle_kb.push_back(*idle);
    }
    (*painter)->stop();

    std::printf("idle RSS after each recording (MB):");
    for (long kb : idle_kb) std::printf(" %.1f", double(kb) / 1024);
    std::printf("\n");
    EXPECT_LE(idle_kb.back() - idle_kb[1], kAllowedGrowthKb)
        << "the program kept " << (idle_kb.back() - idle_kb[1]) / 1024 << " MB more after recording " << kRecordings
        << " than after the second";
    EXPECT_TRUE(app->running()) << log();
}

}  // namespace
}  // namespace zolvik

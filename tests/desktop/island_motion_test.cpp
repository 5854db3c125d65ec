// The recording dot and the level bars handed from the island's page to its window: the window draws
// them where the page laid them out, they move, and they are taken back when the recording ends.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "support/app_on_desktop.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using test::wait_for;

const std::map<std::string, std::string> kShellDebug{{"ZOLVIK_LOG", "info,zolvik_desktop_lib::shell=debug"}};
constexpr const char* kHandedOver = "the island window draws 7 shapes over its page";
constexpr const char* kTakenBack = "the island window draws 0 shapes over its page";
// The island's page keeps its pill this far above the window's bottom; the pill is 48 px high.
constexpr int kPillBottomSpace = 18, kPillHalfHeight = 24;
// Left of this (window pixels) the recording row holds only the dot; right of it the bars come first.
constexpr int kDotColumnsEnd = 60;

bool rec_red(std::uint32_t pixel) {
    const int r = int(pixel >> 16) & 0xff, g = int(pixel >> 8) & 0xff, b = int(pixel) & 0xff;
    return r >= 160 && g <= 140 && b <= 140;
}

// One picture of the island: whether the dot shows in full, and how many red pixels each column of the
// bars holds (their heights), left to right.
struct RowPicture {
    bool dot = false;
    std::vector<int> bars;
};

RowPicture picture(test::AppOnDesktop& env, const test::XWindowInfo& frame) {
    RowPicture out;
    const auto shot = env.desktop().pixels(frame);
    if (shot.size() != std::size_t(frame.width) * std::size_t(frame.height)) return out;
    const int middle = frame.height - kPillBottomSpace - kPillHalfHeight;
    for (int x = 0; x < frame.width; ++x) {
        int red = 0;
        for (int y = middle - kPillHalfHeight; y < middle + kPillHalfHeight; ++y)
            red += rec_red(shot[std::size_t(y) * std::size_t(frame.width) + std::size_t(x)]) ? 1 : 0;
        if (x < kDotColumnsEnd) {
            out.dot = out.dot || red >= 6;
        } else if (red > 0 || !out.bars.empty()) {
            out.bars.push_back(red);
        }
    }
    while (!out.bars.empty() && out.bars.back() == 0) out.bars.pop_back();
    return out;
}

TEST(IslandMotion, TheWindowDrawsTheDotAndMovingBarsWhileRecordingAndStopsAfter) {
    auto started = test::AppOnDesktop::start(test::kMicrophoneToneHz);
    ASSERT_TRUE(started.ok()) << started.error();
    auto env = std::move(started).value();
    ASSERT_TRUE(env->store_device_token("zvd_desktop_island_motion").ok());
    auto* app = env->launch({}, "app.log", kShellDebug);
    ASSERT_TRUE(app);
    auto log = [&] { return env->output("app.log"); };
    ASSERT_TRUE(env->wait_until_set_up("app.log")) << log();

    env->press_record_shortcut();
    ASSERT_TRUE(wait_for([&] { return !env->recording_ids().empty(); }, 30s)) << log();
    ASSERT_TRUE(wait_for([&] { return log().find(kHandedOver) != std::string::npos; }, 15s)) << log();

    // Over two seconds (more than one pulse of the dot) the dot shows in full at least once and the
    // bars take several shapes.
    bool dot = false;
    std::set<std::vector<int>> shapes;
    std::size_t bars_seen = 0;
    for (int i = 0; i < 20; ++i) {
        if (auto frame = env->island()) {
            const auto seen = picture(*env, *frame);
            dot = dot || seen.dot;
            if (!seen.bars.empty()) {
                ++bars_seen;
                shapes.insert(seen.bars);
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(dot) << "the recording dot never showed";
    EXPECT_GE(bars_seen, 15u) << "the level bars were missing from most pictures";
    EXPECT_GE(shapes.size(), 3u) << "the level bars did not move";

    env->press_record_shortcut();
    EXPECT_TRUE(wait_for([&] { return log().find(kTakenBack) != std::string::npos; }, 20s)) << log();
    EXPECT_TRUE(app->running()) << log();
}

}  // namespace
}  // namespace zolvik

/*
 * Tests that motion_from_page turns a page's shape list into a MotionSource, refusing malformed
 * shapes, and that shapes_at works out each shape's size, corners and opacity at a given time. The
 * dot and bar helpers build the two kinds of shape the tests use: a pulsing circle and a level bar
 * whose wave is scaled by an amplitude transition. Each test fixes a start time and passes it to
 * motion_from_page as the moment of receipt. It then asks for shapes at offsets from that time and
 * checks the results against values worked out by hand.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/motion_scene.h"

namespace zolvik::platform {
namespace {

using namespace std::chrono_literals;
using Clock = MotionSource::Clock;

// The recording dot as the island hands it over: a 9 px circle pulsing every 1.6 s.
Json dot(double elapsed = 0) {
    // The loop runs from the first value of each pair to the second and back again. The tests
    // below expect it to reach 0.85 scale and 0.35 opacity at 800 ms and to be whole again at 1600
    // ms.
    return {{"x", 40},      {"y", 28},         {"width", 9}, {"height", 9}, {"radius", 4.5},
            {"top", "#ff3b30"}, {"bottom", "#ff3b30"},
            {"loop", {{"durationMs", 1600}, {"delayMs", 0}, {"elapsedMs", elapsed}, {"scaleX", {1, 0.85}},
                      {"scaleY", {1, 0.85}}, {"opacity", {1, 0.35}}}}};
}

// A level bar: a 1000 ms wave that starts 100 ms in, in a row whose amplitude moves from `from` to `to`.
Json bar(double from = 0.4, double to = 0.4, double row_elapsed = 0, double elapsed = 0) {
    // scaleY runs from 0.28 to 1, so a bar ranges from 26 * 0.28 to 26 px tall, times its
    // amplitude. Scaling by the amplitude is what lets the amplitude test recover it as a ratio of
    // heights.
    return {{"x", 100},     {"y", 20},         {"width", 3.5}, {"height", 26}, {"radius", 1.75},
            {"top", "#ff8a80"}, {"bottom", "#ff3b30"},
            {"loop", {{"durationMs", 1000}, {"delayMs", -100}, {"elapsedMs", elapsed}, {"scaleX", {1, 1}},
                      {"scaleY", {0.28, 1}}, {"opacity", {1, 1}}}},
            {"amplitude", {{"from", from}, {"to", to}, {"elapsedMs", row_elapsed}, {"durationMs", 420},
                           {"easing", {0.33, 1, 0.68, 1}}}}};
}

// The EXPECT has already recorded the error text when the page is refused, and the helper then
// returns null.
std::shared_ptr<const MotionSource> scene(Json shapes, Clock::time_point received) {
    auto source = motion_from_page({{"shapes", std::move(shapes)}}, received);
    EXPECT_TRUE(source) << source.error();
    return source ? source.value() : nullptr;
}

// Each refusal's error text must name the offending key in backticks, so a page author can tell
// which field was wrong.
TEST(MotionScene, RefusesWhatIsNotAShapeToDraw) {
    // The shape is taken by value, so each case alters its own copy and dot() stays untouched for
    // the other cases.
    auto with = [](Json shape, const char* key, Json value) {
        shape[key] = std::move(value);
        return Json{{"shapes", {shape}}};
    };
    // Only the named key inside `loop` changes; the rest of the dot stays valid, so the refusal
    // can only come from that key.
    auto loop_with = [](const char* key, Json value) {
        Json shape = dot();
        shape["loop"][key] = std::move(value);
        return Json{{"shapes", {shape}}};
    };
    const struct {
        const char* what;
        Json scene;
        const char* named;
    } cases[] = {
        {"no list", Json{{"shapes", "all"}}, "`shapes`"},
        {"not an object", Json::array(), "`shapes`"},
        {"too many shapes", Json{{"shapes", Json(std::vector<Json>(33, dot()))}}, "`shapes`"},
        {"a shape as text", Json{{"shapes", {"dot"}}}, "`shape`"},
        {"a width as text", with(dot(), "width", "9"), "`width`"},
        {"a negative height", with(dot(), "height", -1), "`height`"},
        {"a place far off any screen", with(dot(), "x", 1e9), "`x`"},
        {"a colour by name", with(dot(), "top", "red"), "`top`"},
        {"a colour too short", with(dot(), "bottom", "#fff"), "`bottom`"},
        {"a loop as text", with(dot(), "loop", "pulse"), "`loop`"},
        {"a loop of no length", loop_with("durationMs", 0), "`durationMs`"},
        {"one scale instead of two", loop_with("scaleY", {1}), "`scaleY`"},
        {"an opacity above one", loop_with("opacity", {1, 2}), "`opacity`"},
        {"an easing that runs back in time", with(bar(), "amplitude", {{"from", 0.4}, {"to", 1}, {"elapsedMs", 0},
                                                                        {"durationMs", 420}, {"easing", {2, 0, 0.5, 1}}}),
         "`easing`"},
    };
    // Every case must fail, and none may fail for a reason that names a different key.
    for (const auto& c : cases) {
        auto source = motion_from_page(c.scene, Clock::now());
        ASSERT_FALSE(source) << c.what;
        EXPECT_NE(source.error().find(c.named), std::string::npos) << c.what << ": " << source.error();
    }
    // An empty list is not an error: it succeeds with a null source, which the page uses to stop
    // drawing.
    auto nothing = motion_from_page({{"shapes", Json::array()}}, Clock::now());
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing.value()) << "an empty scene stops the motion";
}

TEST(MotionScene, ALoopScalesAndFadesTheShapeAboutItsCentre) {
    const auto start = Clock::now();
    const auto source = scene({dot()}, start);
    // At 400 ms, halfway to the 800 ms turn, the scale is 1 - 0.15 * 0.5 = 0.925, so the size is
    // 8.325. Opacity is 1 - 0.65 * 0.5 = 0.675. The 2400 ms case shows the second cycle repeating
    // the first.
    const struct {
        std::chrono::milliseconds at;
        double size, opacity;
    } cases[] = {{0ms, 9, 1}, {400ms, 9 * (1 - 0.15 * 0.5), 1 - 0.65 * 0.5}, {800ms, 9 * 0.85, 0.35},
                 {1600ms, 9, 1}, {2400ms, 9 * 0.85, 0.35}};
    for (const auto& c : cases) {
        const auto shapes = source->shapes_at(start + c.at);
        ASSERT_EQ(shapes.size(), 1u);
        const auto& s = shapes[0];
        EXPECT_NEAR(s.width, c.size, 1e-3) << c.at.count();
        EXPECT_NEAR(s.height, c.size, 1e-3);
        // The centre stays at 40 + 9 / 2 = 44.5 while the size shrinks, so x and y move inwards by
        // half the lost size.
        EXPECT_NEAR(s.x + s.width / 2, 44.5, 1e-9);
        EXPECT_NEAR(s.y + s.height / 2, 32.5, 1e-9);
        // The 4.5 radius scales with the shape, so it stays at half the current size and the dot
        // stays round.
        EXPECT_NEAR(s.corner_x, c.size / 2, 1e-3);
        EXPECT_NEAR(s.opacity, c.opacity, 1e-3) << c.at.count();
    }
    // The colour is read from "#ff3b30" as bytes over 255, giving 0xff / 255 = 1.0 for red.
    EXPECT_DOUBLE_EQ(source->shapes_at(start)[0].top.red, 1.0);
    EXPECT_DOUBLE_EQ(source->shapes_at(start)[0].top.green, 0x3b / 255.0);
}

TEST(MotionScene, AWaveStartsAsFarInAsItsNegativeDelaySays) {
    const auto start = Clock::now();
    const auto source = scene({bar(1, 1)}, start);
    // 100 ms in at the start: its top comes 400 ms later, its bottom 900 ms later.
    EXPECT_NEAR(source->shapes_at(start + 400ms)[0].height, 26, 1e-3);
    EXPECT_NEAR(source->shapes_at(start + 900ms)[0].height, 26 * 0.28, 1e-3);
    // The corner radius follows the height scale too: 1.75 at full height and 1.75 * 0.28 at the
    // bottom.
    EXPECT_NEAR(source->shapes_at(start + 400ms)[0].corner_y, 1.75, 1e-3);
    EXPECT_NEAR(source->shapes_at(start + 900ms)[0].corner_y, 1.75 * 0.28, 1e-3);
}

TEST(MotionScene, TheAmplitudeMovesOverItsTransitionAndThenHolds) {
    const auto start = Clock::now();
    const auto quiet = scene({bar()}, start);
    const auto rising = scene({bar(0.4, 1)}, start);
    // The amplitude at a time: a bar's height against the same bar held at 0.4.
    auto amplitude_at = [&](const std::shared_ptr<const MotionSource>& source, std::chrono::milliseconds at) {
        // The quiet bar has the same wave at a fixed 0.4, so dividing by it cancels the wave and
        // leaves 0.4 times the rising bar's amplitude ratio.
        return 0.4 * source->shapes_at(start + at)[0].height / quiet->shapes_at(start + at)[0].height;
    };
    EXPECT_NEAR(amplitude_at(rising, 0ms), 0.4, 1e-9);
    const double begun = amplitude_at(rising, 100ms);
    EXPECT_GT(begun, 0.4);
    EXPECT_LT(begun, 1);
    // At 420 ms, the transition's durationMs, the amplitude has reached `to`; at 5000 ms it shows
    // it then holds there.
    EXPECT_NEAR(amplitude_at(rising, 420ms), 1, 1e-9);
    EXPECT_NEAR(amplitude_at(rising, 5000ms), 1, 1e-9);
    // A transition the page began earlier goes on from where it stands.
    const auto late = scene({bar(0.4, 1, 300)}, start);
    EXPECT_NEAR(amplitude_at(late, 0ms), amplitude_at(rising, 300ms), 1e-9);
}

TEST(MotionScene, ASceneSentAgainLaterGoesOnWithTheSameLoops) {
    const auto start = Clock::now();
    const auto first = scene({dot(), bar()}, start);
    // The resent scene carries 250 ms of elapsed time in every loop and transition and arrives 250
    // ms later. Its shapes at 600 ms must therefore match the first scene's, so resending a scene
    // never restarts its motion.
    const auto again = scene({dot(250), bar(0.4, 0.4, 250, 250)}, start + 250ms);
    const auto a = first->shapes_at(start + 600ms);
    const auto b = again->shapes_at(start + 600ms);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_NEAR(a[i].height, b[i].height, 1e-6) << i;
        EXPECT_NEAR(a[i].opacity, b[i].opacity, 1e-6) << i;
    }
}

}  // namespace
}  // namespace zolvik::platform

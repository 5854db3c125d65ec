/*
 * Checks the audio level meter: how a period's samples map to a level between 0 and 1, when a
 * level is due, and how a level is written as a payload.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "session/audio_level.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The wave flips sign every 24 samples, so indices 0 to 23 are -amplitude and 24 to 47 are
// +amplitude. Its RMS equals the amplitude for any length.
std::vector<float> square(double amplitude, std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>((i / 24) % 2 ? amplitude : -amplitude);
    return out;
}

TEST(AudioLevel, FollowsTheDecibelScale) {
    struct Case {
        const char* what;
        std::vector<float> samples;
        double level;
        double tolerance;
    };
    // -38 dBFS lies halfway between the -62 and -14 edges the other cases test, and is expected to
    // read 0.5^0.8, about 0.574.
    const double minus38 = std::pow(10.0, -38.0 / 20.0);
    const Case cases[] = {
        {"silence", std::vector<float>(480, 0.0f), 0.0, 0.0},
        {"full-scale square", square(1.0, 480), 1.0, 0.0},
        {"-38 dBFS square", square(minus38, 480), std::pow(0.5, 0.8), 0.001},
        {"-62 dBFS and below", square(std::pow(10.0, -63.0 / 20.0), 480), 0.0, 0.0},
        {"-14 dBFS and above", square(std::pow(10.0, -13.0 / 20.0), 480), 1.0, 0.0},
    };
    for (const auto& c : cases) {
        // Each case starts a fresh meter at the clock's epoch, so a take at exactly 50 ms is due.
        LevelMeter meter(50ms, Clock::time_point{});
        meter.add(c.samples);
        auto level = meter.take_if_due(Clock::time_point{} + 50ms);
        ASSERT_TRUE(level.has_value()) << c.what;
        EXPECT_NEAR(*level, c.level, c.tolerance) << c.what;
    }
    EXPECT_NEAR(level_from_rms(minus38), 0.574, 0.0005);
}

TEST(AudioLevel, OneValuePerPeriodOverEverythingSinceTheLast) {
    const auto t0 = Clock::time_point{} + 1s;
    LevelMeter meter(50ms, t0);
    // The first chunk is at 0.1, which is -20 dBFS, and at 49 ms the period has not yet ended.
    meter.add(square(0.1, 480));
    EXPECT_FALSE(meter.take_if_due(t0 + 49ms).has_value());
    meter.add(std::vector<float>(480, 0.0f));
    // Half the samples at -20 dBFS: the level of both chunks together, about -23 dBFS.
    auto level = meter.take_if_due(t0 + 50ms);
    ASSERT_TRUE(level.has_value());
    // The mean square over 960 samples is 0.01/2, so the RMS is 0.1/√2, about 0.0707.
    EXPECT_NEAR(*level, level_from_rms(0.1 / std::sqrt(2.0)), 1e-6);
    EXPECT_LT(*level, level_from_rms(0.1));
    // The sums restart with the period.
    meter.add(std::vector<float>(480, 0.0f));
    // The next period ends at 100 ms, so 99 ms is still too early.
    EXPECT_FALSE(meter.take_if_due(t0 + 99ms).has_value());
    EXPECT_EQ(meter.take_if_due(t0 + 100ms), 0.0f);
    // Nothing added since the last level reads as silence.
    EXPECT_EQ(meter.take_if_due(t0 + 200ms), 0.0f);
}

TEST(AudioLevel, PayloadIsABareNumber) {
    // Whole numbers keep a ".0".
    EXPECT_EQ(level_payload(0.0f), "0.0");
    EXPECT_EQ(level_payload(1.0f), "1.0");
    EXPECT_EQ(level_payload(0.5f), "0.5");
    EXPECT_EQ(level_payload(static_cast<float>(std::pow(0.5, 0.8))), "0.57434916");
    // Values that are not finite are written as null.
    EXPECT_EQ(level_payload(NAN), "null");
    EXPECT_EQ(level_payload(INFINITY), "null");
}

}  // namespace
}  // namespace zolvik

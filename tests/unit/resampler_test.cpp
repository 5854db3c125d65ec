/*
 * Checks that Resampler converts fixed-size chunks from several input rates to 16 kHz. The output
 * length must scale with the rate, a 1 kHz tone must keep its pitch and level, an 11 kHz tone must
 * be removed, and wrong chunk sizes and a zero rate must be refused.
 */
#include <gtest/gtest.h>

#include "media/resampler.h"
#include "support/audio_test_helpers.h"

namespace zolvik::media {
namespace {

// Feeds only whole chunks, so a trailing partial chunk is dropped.
std::vector<float> run(Resampler& resampler, const std::vector<float>& input) {
    std::vector<float> out;
    for (std::size_t at = 0; at + Resampler::kChunkFrames <= input.size(); at += Resampler::kChunkFrames)
        EXPECT_TRUE(resampler.process(std::span<const float>(input).subspan(at, Resampler::kChunkFrames), out));
    return out;
}

TEST(Resampler, KeepsATonesPitchAndLength) {
    for (std::uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
        auto made = Resampler::create(rate, 16000);
        ASSERT_TRUE(made.ok()) << made.error();
        const auto input = testing::sine(1000, rate, rate * 2);
        const auto out = run(*made.value(), input);
        // The filter keeps back a little of what went in; never more than a couple of chunks.
        const double fed = double(input.size() / Resampler::kChunkFrames * Resampler::kChunkFrames);
        const double expected = fed * 16000.0 / rate;
        EXPECT_LE(double(out.size()), expected + 1) << rate;
        EXPECT_GE(double(out.size()), expected - 2 * 1024 * 16000.0 / std::min(rate, 16000u)) << rate;
        // Samples 4000 to 12000 (half a second) skip the start-up transient.
        const std::vector<float> steady(out.begin() + 4000, out.begin() + 12000);
        EXPECT_NEAR(testing::dominant_frequency(steady, 16000, 900, 1100), 1000.0, 2.0) << rate;
        // 0.5/√2 ≈ 0.354 is the RMS of a sine peaking at 0.5, so the tone's level is expected to
        // pass through unchanged.
        EXPECT_NEAR(testing::rms(steady), 0.5 / std::sqrt(2.0), 0.02) << rate;
    }
}

TEST(Resampler, RemovesWhatSixteenKilohertzCannotCarry) {
    // 11 kHz would fold back to 5 kHz without band limiting.
    auto made = Resampler::create(48000, 16000);
    ASSERT_TRUE(made.ok());
    const auto out = run(*made.value(), testing::sine(11000, 48000, 96000));
    const std::vector<float> steady(out.begin() + 4000, out.end());
    // At 48 kHz to 16 kHz the top carried frequency is 8 kHz. Unfiltered, 11 kHz would alias to 16
    // − 11 = 5 kHz.
    EXPECT_LT(testing::rms(steady), 0.005);
}

TEST(Resampler, RefusesChunksOfAnotherSize) {
    auto made = Resampler::create(48000, 16000);
    ASSERT_TRUE(made.ok());
    std::vector<float> out;
    EXPECT_FALSE(made.value()->process(std::vector<float>(1023, 0.1f), out));
    EXPECT_FALSE(made.value()->process(std::vector<float>(2048, 0.1f), out));
    // Refused chunks append nothing to out.
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(Resampler::create(0, 16000).ok());
}

}  // namespace
}  // namespace zolvik::media

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zolvik {

//! The level bars' value for an RMS amplitude: -62 dBFS and below is 0, -14 dBFS and above is 1, with a
//! 0.8 power curve in between.
float level_from_rms(double rms);

//! The "zolvik://level" payload: the level as a bare JSON number, null when it is not finite.
std::string level_payload(float level);

//! Accumulates the squares of every sample and yields a level at most once per period.
class LevelMeter {
public:
    LevelMeter(std::chrono::steady_clock::duration period, std::chrono::steady_clock::time_point start)
        : period_(period), last_(start) {}

    void add(std::span<const float> samples);
    //! The level of what was added since the last one, once at least a period has passed; then restarts.
    std::optional<float> take_if_due(std::chrono::steady_clock::time_point now);

private:
    std::chrono::steady_clock::duration period_;
    std::chrono::steady_clock::time_point last_;
    double sum_ = 0;
    std::uint64_t count_ = 0;
};

}  // namespace zolvik

/*
 * Turns microphone samples into a 0 to 1 level for the level bars and formats that level as a JSON
 * number.
 */
#include "session/audio_level.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace zolvik {

float level_from_rms(double rms) {
    // The floor keeps log10 finite on silence. E.g. an rms of 0.1 is -20 dB, (-20+62)/48 gives
    // 0.875, and 0.875 to the power 0.8 is about 0.90.
    const double db = 20.0 * std::log10(std::max(rms, 1e-9));
    const double linear = std::clamp((db + 62.0) / 48.0, 0.0, 1.0);
    return static_cast<float>(std::pow(linear, 0.8));
}

std::string level_payload(float level) {
    if (!std::isfinite(level)) return "null";
    char text[32];
    // Shortest form that reads back as the same 32-bit float, as a float's JSON form is usually written.
    auto [end, error] = std::to_chars(text, text + sizeof text, level);
    std::string out(text, end);
    // A whole value such as 1 gets ".0" appended, so the payload keeps a float's form.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

void LevelMeter::add(std::span<const float> samples) {
    for (float s : samples) sum_ += double(s) * double(s);
    count_ += samples.size();
}

std::optional<float> LevelMeter::take_if_due(std::chrono::steady_clock::time_point now) {
    if (now - last_ < period_) return std::nullopt;
    // A period with no samples yields level 0; the next period is measured from this take.
    const double rms = count_ == 0 ? 0.0 : std::sqrt(sum_ / double(count_));
    sum_ = 0;
    count_ = 0;
    last_ = now;
    return level_from_rms(rms);
}

}  // namespace zolvik

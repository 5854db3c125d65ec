/*
 * Captures log output and what a recording's audio sinks deliver, and measures test audio.
 * LogLines adds an spdlog ostream sink for as long as it lives. SinkRecorder builds an AudioSinks
 * whose callbacks copy relay frames and tap sizes into mutex-guarded lists that the test thread
 * reads. eventually polls a condition until a deadline. sine, dominant_frequency and rms make a
 * test tone and measure its pitch and level without an FFT library.
 */
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "runtime/log.h"
#include "session/audio_sinks.h"

namespace zolvik::testing {

//! Collects the log lines written while it lives.
class LogLines {
public:
    // stream_ is declared before sink_, so the stream exists before the sink that writes into it
    // is built. The sink is registered here and removed in the destructor, so only lines logged
    // during this object's life are captured.
    LogLines() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) { log::add_sink(sink_); }
    ~LogLines() { log::remove_sink(sink_); }
    std::string text() {
        // Flushing first makes lines still buffered in the sink part of the text.
        sink_->flush();
        return stream_.str();
    }
    std::size_t count(const std::string& needle) {
        const std::string all = text();
        std::size_t n = 0;
        // The next search starts one past the previous match, so overlapping matches count: "aa"
        // occurs twice in "aaa".
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
        return n;
    }
    //! Lines at `level` ("warning", "info" ...) that contain `message`.
    std::size_t count(const std::string& level, const std::string& message) {
        // A line counts when the level follows an opening bracket or sits between spaces, and
        // `message` appears anywhere in that same line.
        std::istringstream lines(text());
        std::size_t n = 0;
        for (std::string line; std::getline(lines, line);)
            if ((line.find("[" + level + " ") != std::string::npos || line.find(" " + level + " ") != std::string::npos) &&
                line.find(message) != std::string::npos)
                ++n;
        return n;
    }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

//! What a recording's sinks received, safe to read from the test thread.
struct SinkRecorder {
    // A copy of one relay frame of kPcmFrameSamples samples, with the offset it was pushed with.
    struct Frame {
        std::vector<std::int16_t> samples;
        std::uint64_t offset_ms;
    };
    // Only the number of samples, the rate and the offset of each tap call are kept, not the
    // sample values.
    struct Tap {
        std::size_t samples;
        std::uint32_t rate;
        std::optional<std::uint64_t> offset_ms;
    };

    // Guards frames and taps, since the sink callbacks run on the recording's threads while the
    // test reads.
    std::mutex mutex;
    std::vector<Frame> frames;
    std::vector<Tap> taps;
    std::shared_ptr<GapRecord> gaps = std::make_shared<GapRecord>();

    AudioSinks sinks(std::chrono::steady_clock::time_point started) {
        AudioSinks out;
        // The callbacks capture `this`, so the recorder must outlive the returned AudioSinks and
        // every recording that uses them.
        out.relay_push = [this](std::span<const std::int16_t, kPcmFrameSamples> samples, std::uint64_t offset) {
            std::lock_guard lock(mutex);
            frames.push_back({std::vector<std::int16_t>(samples.begin(), samples.end()), offset});
        };
        out.mp4_tap = [this](std::span<const float> samples, std::uint32_t rate, std::optional<std::uint64_t> offset) {
            std::lock_guard lock(mutex);
            taps.push_back({samples.size(), rate, offset});
        };
        // The test and the recording share one GapRecord, so the test can read what the recording
        // writes into it.
        out.gaps = gaps;
        out.started = started;
        return out;
    }
    std::vector<std::uint64_t> offsets() {
        std::lock_guard lock(mutex);
        std::vector<std::uint64_t> out;
        for (auto& f : frames) out.push_back(f.offset_ms);
        return out;
    }
    std::size_t frame_count() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
};

//! Polls `done` until it holds or the deadline passes; the test fails on its own assertion afterwards.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
    // With a zero deadline the loop does not run and `done` is checked once below.
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    return done();
}

inline std::vector<float> sine(double frequency, std::uint32_t rate, std::size_t frames, double amplitude = 0.5,
                               std::size_t start = 0) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * double(start + i) / rate));
    return out;
}

//! The frequency of the strongest bin of a plain DFT over `samples`, scanned in 1 Hz steps around the
//! expected band; enough to tell a tone from its neighbours without an FFT library.
inline double dominant_frequency(const std::vector<float>& samples, std::uint32_t rate, double from_hz, double to_hz) {
    // A starting power of -1 makes the first bin win at once, so empty input returns `from_hz`;
    // only from_hz > to_hz returns 0.
    double best_hz = 0, best_power = -1;
    // The cost is the sample count times the number of 1 Hz bins, so callers keep the band narrow.
    for (double hz = from_hz; hz <= to_hz; hz += 1.0) {
        double re = 0, im = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const double phase = 2 * M_PI * hz * double(i) / rate;
            re += samples[i] * std::cos(phase);
            im -= samples[i] * std::sin(phase);
        }
        const double power = re * re + im * im;
        // The comparison is strict, so on a tie the lower frequency is kept.
        if (power > best_power) {
            best_power = power;
            best_hz = hz;
        }
    }
    return best_hz;
}

inline double rms(const std::vector<float>& samples) {
    double sum = 0;
    for (float s : samples) sum += double(s) * s;
    // Empty input returns 0 rather than dividing by zero. A constant 0.5 gives 0.5; a full sine of
    // amplitude 0.5 gives about 0.354.
    return samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
}

}  // namespace zolvik::testing

/*
 * Captures formatted log output for tests by attaching an spdlog sink to the program's logging for
 * the recorder's lifetime. The sink stores each formatted line with the steady-clock moment it
 * arrived, under the base sink's mutex. Every query takes a fresh copy, so callers can scan and
 * wait while other threads keep logging. count, matching and wait_for are plain substring searches
 * over those copies.
 */
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "runtime/log.h"

namespace zolvik::testing {

//! Collects every log line written while it lives, as "[level target] message".
class LogRecorder {
public:
    // The same shared sink pointer is passed to log::add_sink here and to log::remove_sink in the
    // destructor.
    LogRecorder() : sink_(std::make_shared<Sink>()) { log::add_sink(sink_); }
    ~LogRecorder() { log::remove_sink(sink_); }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    std::vector<std::string> lines() const { return sink_->copy(); }

    // Lines are joined exactly as the formatter produced them, with no separator added.
    std::string text() const {
        std::string all;
        for (const auto& line : lines()) all += line;
        return all;
    }

    //! Lines that contain `needle`.
    std::size_t count(const std::string& needle) const {
        std::size_t n = 0;
        for (const auto& line : lines())
            if (line.find(needle) != std::string::npos) ++n;
        return n;
    }

    //! Lines at `level` ("warning", "info" ...) that contain `needle`.
    std::size_t count(const std::string& level, const std::string& needle) const {
        std::size_t n = 0;
        for (const auto& line : lines())
            if (line.find(level) != std::string::npos && line.find(needle) != std::string::npos) ++n;
        return n;
    }

    using Clock = std::chrono::steady_clock;
    struct Timed {
        Clock::time_point at;
        std::string text;
    };

    //! The lines that contain `needle`, in order, each with the moment it was written.
    std::vector<Timed> matching(const std::string& needle) const {
        std::vector<Timed> out;
        for (auto& line : sink_->timed_copy())
            if (line.text.find(needle) != std::string::npos) out.push_back(std::move(line));
        return out;
    }

    //! Waits until at least `times` lines contain `needle`; answers when the last of them was written, or
    //! nothing once `limit` passed.
    std::optional<Clock::time_point> wait_for(const std::string& needle, std::chrono::milliseconds limit,
                                              std::size_t times = 1) const {
        // Rescans the whole log every 2 ms. For example, times 3 returns when the third matching
        // line arrived, even if more matches came in since.
        auto until = Clock::now() + limit;
        for (;;) {
            auto found = matching(needle);
            if (found.size() >= times) return found[times - 1].at;
            // The deadline is checked only after a scan, so a match already present is returned
            // even with a zero limit.
            if (Clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> copy() {
            std::lock_guard lock(mutex_);
            return lines_;
        }
        std::vector<Timed> timed_copy() {
            std::lock_guard lock(mutex_);
            std::vector<Timed> out;
            // lines_ and times_ are appended together under the same lock, so index i of both
            // describes one message.
            for (std::size_t i = 0; i < lines_.size(); ++i) out.push_back({times_[i], lines_[i]});
            return out;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t formatted;
            formatter_->format(msg, formatted);
            // Stored as the formatter wrote it, so the text includes any pattern prefix and line
            // ending.
            lines_.emplace_back(formatted.data(), formatted.size());
            times_.push_back(Clock::now());
        }
        // Lines live only in memory, so there is nothing to flush.
        void flush_() override {}

    private:
        std::vector<std::string> lines_;
        std::vector<Clock::time_point> times_;
    };

    std::shared_ptr<Sink> sink_;
};

}  // namespace zolvik::testing

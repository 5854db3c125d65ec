#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "runtime/log.h"

namespace zolvik::testing {

//! Collects every log line written while it lives, as "[level target] message".
class LogRecorder {
public:
    LogRecorder() : sink_(std::make_shared<Sink>()) { log::add_sink(sink_); }
    ~LogRecorder() { log::remove_sink(sink_); }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    std::vector<std::string> lines() const { return sink_->copy(); }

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

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> copy() {
            std::lock_guard lock(mutex_);
            return lines_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t formatted;
            formatter_->format(msg, formatted);
            lines_.emplace_back(formatted.data(), formatted.size());
        }
        void flush_() override {}

    private:
        std::vector<std::string> lines_;
    };

    std::shared_ptr<Sink> sink_;
};

}  // namespace zolvik::testing

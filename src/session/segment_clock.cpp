/*
 * Runs a thread that wakes just after each whole second since the start, plus a grace, cuts the
 * shared writer there, then queues and delivers the finished segments. stop sets a flag under the
 * mutex and joins; the destructor calls it.
 */
#include "session/segment_clock.h"

#include "media/segment_writer.h"

namespace zolvik {

SegmentClock::SegmentClock(std::shared_ptr<CaptureShared> shared, std::chrono::steady_clock::time_point start_time)
    : shared_(std::move(shared)) {
    thread_ = std::thread([this, start_time] { run(start_time); });
}

SegmentClock::~SegmentClock() { stop(); }

void SegmentClock::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SegmentClock::run(std::chrono::steady_clock::time_point start_time) {
    for (std::int64_t second = 1;; ++second) {
        const auto due = start_time + std::chrono::seconds(second) + shared_->timings.segment_grace;
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_until(lock, due, [&] { return stopping_; })) return;
        }
        // A clock that fell behind (a suspended machine) catches up to the current second at once.
        const auto now = std::chrono::steady_clock::now();
        // Start at 0, second 3 due but woken at 7.4 s: 7.4 > 4, so second becomes 7 and the cut
        // lands at 7 s.
        if (now - start_time > std::chrono::seconds(second + 1)) {
            second = std::chrono::duration_cast<std::chrono::seconds>(now - start_time).count();
        }
        {
            std::lock_guard lock(shared_->writer_mutex);
            if (!shared_->writer || !writer_status_check(*shared_->writer)) continue;
            // The cut is in microseconds: second 2 cuts at 2,000,000.
            shared_->writer->writer->cut_at(second * 1'000'000);
            queue_segments(*shared_, *shared_->writer);
        }
        deliver_segments(*shared_);
    }
}

}  // namespace zolvik

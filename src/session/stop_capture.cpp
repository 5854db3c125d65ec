/*
 * Stops a running capture in a fixed order: first the stream (bounded by the stop wait), then the
 * segment clock, then the writer. The writer is moved out of `shared` under its lock, so it is no
 * longer reachable there. A writer that is still writing is finished on a detached thread that
 * shares a `Finish` record with the caller. The caller waits up to the finish wait and only then
 * queues the final segments and delivers them. The latest frame is dropped last.
 */
#include "session/stop_capture.h"

#include <condition_variable>
#include <thread>

#include "media/segment_writer.h"
#include "runtime/log.h"
#include "session/completion_wait.h"
#include "session/segment_clock.h"

namespace zolvik {

namespace {

// The writer's finish, on a thread of its own so a hung encoder cannot hold the stop beyond its bound.
// A finish that ends too late keeps its segments to itself: what was delivered stays delivered.
struct Finish {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    // Filled by the finishing thread, and read by the caller only after `done` has been set under
    // `mutex`.
    std::vector<std::vector<std::uint8_t>> segments;
};

}  // namespace

void stop_capture_blocking(CaptureHandle handle) {
    CaptureShared& shared = *handle.shared;
    if (handle.stream) {
        wait_for_signal([&](std::function<void()> done) { handle.stream->stop(std::move(done)); },
                        shared.timings.stop_wait);
    }
    // The clock stops before the writer is taken out of `shared`.
    if (handle.clock) handle.clock->stop();

    std::optional<WriterState> state;
    {
        std::lock_guard lock(shared.writer_mutex);
        state = std::move(shared.writer);
        shared.writer.reset();
    }
    if (state && state->writer && state->writer->status() == media::WriterStatus::Writing) {
        // The recording's length in microseconds since the start time the writer was given: a stop
        // 12.5 s after the start gives 12500000.
        const auto end = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                               state->start_time);
        auto finish = std::make_shared<Finish>();
        // Shared with the thread, so the writer lives as long as its finish does, even if the wait
        // below gives up.
        auto writer = std::shared_ptr<media::SegmentWriter>(std::move(state->writer));
        std::thread([finish, writer, end] {
            (void)writer->finish(end.count());
            auto segments = writer->take_segments();
            std::lock_guard lock(finish->mutex);
            finish->segments = std::move(segments);
            finish->done = true;
            finish->done_signal.notify_all();
        }).detach();
        std::unique_lock lock(finish->mutex);
        // The predicate also covers a finish that completed before the wait began.
        if (finish->done_signal.wait_for(lock, shared.timings.finish_wait, [&] { return finish->done; })) {
            {
                std::lock_guard delivery(shared.delivery_mutex);
                for (auto& segment : finish->segments) shared.outgoing.push_back(std::move(segment));
            }
            // Released before delivery, since the segments have already been moved to `outgoing`
            // under the delivery lock.
            lock.unlock();
            deliver_segments(shared);
        } else {
            log::target(kCaptureTarget)->error("[zolvik/capture] the writer did not finish within 10 s");
        }
    }
    // On a timeout the writer has already been moved into the thread, so this drops only the rest
    // of the state.
    state.reset();
    {
        std::lock_guard lock(shared.latest_frame_mutex);
        shared.latest_frame.reset();
    }
}

}  // namespace zolvik

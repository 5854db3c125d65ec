/*
 * Holds the capture's shared state and the two-step hand-off of segments. Under the writer lock,
 * queue_segments moves the writer's finished segments into the outgoing queue. After that lock is
 * released, deliver_segments drains the queue to the sink, dropping the delivery lock around each
 * call. Only one thread delivers at a time, so segments reach the sink in queue order.
 */
#include "session/capture_shared.h"

#include "media/segment_writer.h"
#include "runtime/log.h"

namespace zolvik {

// Defined here, where SegmentWriter is a complete type, as destroying the unique_ptr member
// requires.
WriterState::WriterState() = default;
WriterState::~WriterState() = default;
WriterState::WriterState(WriterState&&) noexcept = default;
WriterState& WriterState::operator=(WriterState&&) noexcept = default;

std::shared_ptr<CaptureShared> new_capture_shared(SegmentSink segment_sink, CaptureStopped on_stopped,
                                                  CaptureTimings timings) {
    auto shared = std::make_shared<CaptureShared>();
    shared->segment_sink = std::move(segment_sink);
    shared->on_stopped = std::move(on_stopped);
    shared->timings = timings;
    return shared;
}

bool writer_status_check(WriterState& state) {
    if (state.writer && state.writer->status() == media::WriterStatus::Writing) return true;
    // status_logged makes this log only once per WriterState; later checks just return false.
    if (!state.status_logged) {
        state.status_logged = true;
        // Without a writer the logged status is 0.
        const int status = state.writer ? static_cast<int>(state.writer->status()) : 0;
        const std::string error = state.writer && !state.writer->error_text().empty() ? state.writer->error_text()
                                                                                      : "unknown error";
        log::target(kCaptureTarget)->error("[zolvik/capture] writer is {}: {}", status, error);
    }
    return false;
}

void queue_segments(CaptureShared& shared, WriterState& state) {
    if (!state.writer) return;
    auto segments = state.writer->take_segments();
    if (segments.empty()) return;
    std::lock_guard lock(shared.delivery_mutex);
    for (auto& segment : segments) shared.outgoing.push_back(std::move(segment));
}

void deliver_segments(CaptureShared& shared) {
    std::unique_lock lock(shared.delivery_mutex);
    if (shared.delivering) return;  // the thread already delivering takes ours as well
    shared.delivering = true;
    while (!shared.outgoing.empty()) {
        auto segment = std::move(shared.outgoing.front());
        shared.outgoing.pop_front();
        // The initialization segment is type 1, every media segment type 2.
        const int type = shared.delivered == 0 ? 1 : 2;
        ++shared.delivered;
        // Released around the sink call so a slow sink never holds up queue_segments; segments
        // queued meanwhile are picked up by this same loop.
        lock.unlock();
        log::target(kCaptureTarget)->debug("[zolvik/capture] segment {}: {} bytes", type, segment.size());
        if (shared.segment_sink) shared.segment_sink(std::move(segment));
        lock.lock();
    }
    shared.delivering = false;
}

}  // namespace zolvik

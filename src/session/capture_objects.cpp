/*
 * Turns the screen stream's callbacks into shared state. Each frame with pixels becomes the latest
 * frame. While a writer is writing, the frame is also encoded, and its finished segments are
 * queued under the writer lock and delivered after that lock is released. A stop by the system is
 * logged and forwarded.
 */
#include "session/capture_objects.h"

#include "media/segment_writer.h"
#include "runtime/log.h"

namespace zolvik {

void StreamOutput::on_frame(platform::ScreenFramePtr frame) {
    if (!frame || !frame->pixels) return;
    {
        std::lock_guard lock(shared_->latest_frame_mutex);
        shared_->latest_frame = frame;
    }
    shared_->frame_count.fetch_add(1, std::memory_order_acq_rel);

    {
        std::lock_guard lock(shared_->writer_mutex);
        if (!shared_->writer || !writer_status_check(*shared_->writer)) return;
        WriterState& state = *shared_->writer;
        // Frames taken before the writer's start belong to no segment.
        if (frame->captured_at < state.start_time) return;
        // Example: a frame captured 40 ms after the writer's start gets pts 40000.
        const auto pts = std::chrono::duration_cast<std::chrono::microseconds>(frame->captured_at - state.start_time);
        state.writer->append_video(frame->view(), pts.count());
        queue_segments(*shared_, state);
    }
    deliver_segments(*shared_);
}

void StreamDelegate::did_stop(const std::string& description) {
    log::target(kCaptureTarget)->warn("[zolvik/capture] the system stopped the capture: {}", description);
    if (shared_->on_stopped) shared_->on_stopped(description);
}

}  // namespace zolvik

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen_source.h"

namespace zolvik::media {
class SegmentWriter;
}

namespace zolvik {

struct LumaGrid;

//! Log target of the capture.
inline constexpr std::string_view kCaptureTarget = "zolvik_desktop_lib::mac::capture";

//! Receives each finished segment (the initialization segment first), in order.
using SegmentSink = std::function<void(std::vector<std::uint8_t>)>;
//! Receives the description of a stop of the capture by the system.
using CaptureStopped = std::function<void(std::string)>;

//! Every bound of the capture, in one place; tests shorten them.
struct CaptureTimings {
    std::chrono::milliseconds content_wait{10'000};
    std::chrono::milliseconds start_wait{10'000};
    std::chrono::milliseconds stop_wait{5'000};
    std::chrono::milliseconds finish_wait{10'000};
    //! How long after a whole second a segment waits for a new frame before the last picture is
    //! repeated as the next segment's key frame (a still screen sends no frames).
    std::chrono::milliseconds segment_grace{50};
};

//! The writer of a running capture and what the audio path keeps beside it.
struct WriterState {
    WriterState();
    ~WriterState();
    WriterState(WriterState&&) noexcept;
    WriterState& operator=(WriterState&&) noexcept;

    bool audio_on = false;
    std::uint32_t audio_rate = 0;
    std::unique_ptr<media::SegmentWriter> writer;
    //! Samples (at `audio_rate`) already placed on the audio track, skipped gaps included.
    std::uint64_t audio_position = 0;
    //! The instant the writer's first segment starts; frame times count from it.
    std::chrono::steady_clock::time_point start_time;
    bool rate_change_logged = false;
    bool wrap_failure_logged = false;
    bool status_logged = false;
};

//! The state one recording's capture objects share. Each part has its own lock; no path holds two.
struct CaptureShared {
    SegmentSink segment_sink;
    CaptureStopped on_stopped;
    CaptureTimings timings;

    std::mutex writer_mutex;
    std::optional<WriterState> writer;  // guarded by writer_mutex

    std::mutex latest_frame_mutex;
    platform::ScreenFramePtr latest_frame;  // guarded by latest_frame_mutex

    //! Frames stored into `latest_frame` so far: the frame's generation.
    std::atomic<std::uint64_t> frame_count{0};

    std::mutex grid_cache_mutex;
    std::uint64_t grid_generation = 0;               // guarded by grid_cache_mutex
    std::shared_ptr<const LumaGrid> grid;            // guarded by grid_cache_mutex

    //! Segments leave the writer under its lock and reach the sink outside it, still in order.
    std::mutex delivery_mutex;
    std::deque<std::vector<std::uint8_t>> outgoing;  // guarded by delivery_mutex
    bool delivering = false;                         // guarded by delivery_mutex
    std::uint64_t delivered = 0;                     // guarded by delivery_mutex
};

//! A new shared capture state: nothing written, no frame, no grid. `segment_sink` gets every segment;
//! `on_stopped` is called when the system stops the capture (the session starts its stop from it).
std::shared_ptr<CaptureShared> new_capture_shared(SegmentSink segment_sink, CaptureStopped on_stopped,
                                                  CaptureTimings timings = {});

//! Under the writer lock: true while the writer is writing. The first failure of a writer logs
//! "writer is {status}: {error}" once.
bool writer_status_check(WriterState& state);

//! Under the writer lock: moves the writer's finished segments into the outgoing queue.
void queue_segments(CaptureShared& shared, WriterState& state);

//! Outside the writer lock: hands queued segments to the sink in order. When another thread is already
//! handing them over it takes these too, so the order holds across threads.
void deliver_segments(CaptureShared& shared);

}  // namespace zolvik

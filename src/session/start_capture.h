#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/screen_source.h"
#include "runtime/result.h"
#include "session/capture_shared.h"

namespace zolvik {

class StreamOutput;
class StreamDelegate;
class SegmentClock;

//! The longest side of a recorded frame, in pixels.
inline constexpr double kMaxFrameSide = 1920;
//! The shortest time between two captured frames (at most 30 a second).
inline constexpr std::chrono::microseconds kMinimumFrameInterval{33'333};
//! Microphone rates the AAC track accepts, in this order.
inline constexpr std::uint32_t kAacRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

//! A running capture, owned by the live session until the finish hands it to `stop_capture_blocking`.
struct CaptureHandle {
    CaptureHandle();
    ~CaptureHandle();
    CaptureHandle(CaptureHandle&&) noexcept;
    CaptureHandle& operator=(CaptureHandle&&) noexcept;

    std::unique_ptr<platform::CaptureStream> stream;
    std::shared_ptr<StreamOutput> output;
    std::shared_ptr<StreamDelegate> delegate;
    std::shared_ptr<CaptureShared> shared;
    //! Taken right after the writer's start time; audio offsets of the recording count from it.
    std::chrono::steady_clock::time_point started;
    //! Closes a segment at every whole second even while the screen sends no frames.
    std::unique_ptr<SegmentClock> clock;
};

//! The frame size for a monitor: its pixel size scaled so the long side is at most 1920, both sides
//! rounded to even numbers (halves away from zero), never enlarged, at least 2.
std::pair<int, int> capture_frame_size(const platform::Monitor& monitor);

//! The monitor under the pointer (half-open frames: the right and bottom edges belong to the next),
//! else the first one; nothing for an empty list.
std::optional<std::size_t> choose_display(const std::vector<platform::Monitor>& monitors,
                                          std::optional<platform::Point> pointer);

//! Starts capturing the display under the pointer into `shared`'s writer, with an AAC track at
//! `mic_rate` when that is an AAC rate. Blocks (run it on the blocking pool) for at most the content
//! and start waits of `shared->timings`, and the stop wait after a late failure. The error text is meant
//! for the person.
Result<CaptureHandle> start_capture(const std::shared_ptr<CaptureShared>& shared, std::optional<std::uint32_t> mic_rate,
                                    platform::ScreenSource& source);

}  // namespace zolvik

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/pixel_convert.h"
#include "platform/geometry.h"
#include "runtime/result.h"

namespace zolvik::platform {

//! One monitor of the desktop. The frame is in global desktop points with a top-left origin (y grows
//! downward); `scale` is pixels per point (1 on X11).
struct Monitor {
    std::uint32_t id = 0;
    std::string name;
    Rect frame;
    double scale = 1.0;
};

//! What the desktop offers for capture, in its own order.
struct ShareableContent {
    std::vector<Monitor> monitors;
};

//! A rectangle of a frame, in its pixels (top-left origin).
struct PixelArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PixelArea&) const = default;
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

//! One screen picture: BGRA rows `stride` bytes apart (alpha is not meaningful). Immutable once delivered;
//! holders share it, and the source reuses its memory only after the last holder lets go.
struct ScreenFrame {
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    //! When the picture was taken (monotonic clock).
    std::chrono::steady_clock::time_point captured_at;
    //! Where this program's own windows lie in the picture, clipped to it. Where the desktop cannot leave
    //! them out of a grab, their pixels show the program instead of the screen: readers that look at
    //! the screen for the person's sake skip these areas.
    std::vector<PixelArea> own_windows;

    media::BgraView view() const { return {pixels, width, height, stride}; }
};

using ScreenFramePtr = std::shared_ptr<const ScreenFrame>;

//! What a capture stream is asked for.
struct StreamConfiguration {
    std::uint32_t monitor_id = 0;
    //! Output size in pixels; the monitor's picture is scaled to it.
    int width = 0;
    int height = 0;
    //! Shortest time between two frames.
    std::chrono::microseconds minimum_frame_interval{33'333};
    bool shows_cursor = true;
};

//! Receivers of a stream. `on_frame` runs on the stream's own thread, one frame at a time and in order;
//! a source may send frames only when the picture changed, and a change inside this program's own
//! windows is none. `on_stopped` reports that the desktop ended
//! the capture by itself (a lost display), with a description; it is not called for `stop`.
struct StreamCallbacks {
    std::function<void(ScreenFramePtr)> on_frame;
    std::function<void(std::string)> on_stopped;
};

//! A capture stream. Start and stop answer through completions, which may run on any thread.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    //! Begins delivering frames; the completion gets nothing on success or the reason of a refusal.
    virtual void start(std::function<void(Result<void>)> done) = 0;
    //! Stops delivering; once the completion has run, no callback of the stream runs any more.
    virtual void stop(std::function<void()> done) = 0;
};

//! The desktop's screens as a capture source.
class ScreenSource {
public:
    virtual ~ScreenSource() = default;
    //! Answers the shareable content, or the reason it cannot be read.
    virtual void shareable_content(std::function<void(Result<ShareableContent>)> done) = 0;
    //! Where the pointer is, in the monitors' coordinates; nothing when it cannot be read.
    virtual std::optional<Point> pointer_location() = 0;
    //! Makes a stream of one monitor; an error text (shown as it is) when that is not possible.
    virtual Result<std::unique_ptr<CaptureStream>> make_stream(const StreamConfiguration& configuration,
                                                               StreamCallbacks callbacks) = 0;
    //! Why no recording may start on this desktop (shown as it is), when a grab would not show the
    //! whole screen; nothing when it would.
    virtual std::optional<std::string> recording_refusal() { return std::nullopt; }
};

}  // namespace zolvik::platform

#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/screen_source.h"
#include "session/capture_shared.h"

namespace zolvik {

inline constexpr int kGridColumns = 160;
inline constexpr int kGridRows = 100;
//! Frames at least this wide are sampled every second row and column of each grid cell.
inline constexpr int kGridHalfSamplingWidth = 1280;
//! The main JPEG's width limit and the live JPEG's long-side limit, in pixels.
inline constexpr std::uint64_t kMainJpegWidth = 1600;
inline constexpr std::uint64_t kLiveJpegSide = 384;
inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

//! 160 x 100 luma bytes, row by row (the byte of column c and row r is at r x 160 + c).
struct LumaGrid {
    std::array<std::uint8_t, kGridColumns * kGridRows> luma{};
};

//! The pixels a frame routine reads: BGRA, rows `bytes_per_row` apart.
struct FrameView {
    const std::uint8_t* base = nullptr;
    std::size_t byte_length = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t bytes_per_row = 0;
    //! Areas whose pixels show this program's own windows rather than the screen: left out of every
    //! average (the frame that holds them must outlive the view).
    std::span<const platform::PixelArea> own_windows;
};

//! A view of a captured frame; empty (null base) when the frame has no pixels.
FrameView frame_view(const platform::ScreenFrame& frame);

//! A JPEG picture and its size.
struct EncodedFrame {
    std::vector<std::uint8_t> jpeg;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

//! What `grab_frame_jpeg` makes: the main JPEG (at most 1600 wide) and, when asked, the live one (long
//! side at most 384). Either may be missing when its encoding failed.
struct GrabbedFrame {
    std::optional<EncodedFrame> main;
    std::optional<std::vector<std::uint8_t>> live;
};

//! The luma grid of the latest frame, shared; the same grid object again while no newer frame came.
//! Null when there is no usable frame. A cell that lies wholly in the program's own windows keeps its
//! value from the previous grid (0 without one), so the program never shows up as screen change.
//! Blocking pixel work: run it on the blocking pool.
std::shared_ptr<const LumaGrid> luma_grid(CaptureShared& capture);

//! Box-averages the view down to fit `width_limit` and `long_side_limit` (never enlarging, except to a
//! minimum of 2 x 2) and encodes it as JPEG. Pixels of the program's own windows are left out: a
//! picture pixel made only of them is black. Nothing for an empty view or an encoder failure.
std::optional<EncodedFrame> encode_frame_jpeg(const FrameView& view, std::uint64_t width_limit,
                                              std::uint64_t long_side_limit);

//! The main JPEG of the latest frame and, when `live`, the small live one. Nothing without a usable frame.
std::optional<GrabbedFrame> grab_frame_jpeg(CaptureShared& capture, bool live);

}  // namespace zolvik

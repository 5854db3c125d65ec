/*
 * Builds a coarse brightness grid from the latest captured screen frame by averaging the pixels in
 * each cell, leaving out pixels that lie under the program's own windows. `frame_view` checks a
 * platform frame and wraps it as a view. `cell_range` splits the width and the height into cell
 * spans. `luma_grid` caches one grid per capture frame count under `grid_cache_mutex`. It reads
 * the latest frame under `latest_frame_mutex` in a separate block, so the two locks are never held
 * together. A cell that is fully hidden by the program's own windows keeps the value it had in the
 * previous grid.
 */
#include "session/frames.h"
#include "session/own_window_mask.h"

namespace zolvik {

FrameView frame_view(const platform::ScreenFrame& frame) {
    // A frame whose rows cannot hold `width` four-byte pixels is rejected. An empty view has a
    // null `base`, and `luma_grid` checks for that.
    if (!frame.pixels || frame.width <= 0 || frame.height <= 0 || frame.stride < frame.width * 4) return {};
    return FrameView{frame.pixels, static_cast<std::size_t>(frame.stride) * static_cast<std::size_t>(frame.height),
                     static_cast<std::uint32_t>(frame.width), static_cast<std::uint32_t>(frame.height),
                     static_cast<std::size_t>(frame.stride), frame.own_windows};
}

namespace {

// The source range of cell `index` of `cells` over `size` pixels: at least one pixel, never past the end.
std::pair<std::uint64_t, std::uint64_t> cell_range(std::uint64_t index, std::uint64_t cells, std::uint64_t size) {
    const std::uint64_t start = index * size / cells;
    // The `start + 1` floor keeps every cell at least one pixel wide when there are fewer pixels
    // than cells, and `min` clamps the end to `size`. For example, size 10 over 4 cells gives
    // [0,2), [2,5), [5,7), [7,10), while size 2 over 4 cells gives [0,1), [0,1), [1,2), [1,2).
    const std::uint64_t end = std::min(std::max((index + 1) * size / cells, start + 1), size);
    return {start, end};
}

}  // namespace

std::shared_ptr<const LumaGrid> luma_grid(CaptureShared& capture) {
    // The count is read before the frame is fetched, and the grid is stored under this earlier
    // count. A frame that arrives during the build therefore makes the next call rebuild instead
    // of reusing this grid.
    const std::uint64_t generation = capture.frame_count.load(std::memory_order_acquire);
    std::shared_ptr<const LumaGrid> previous;
    {
        std::lock_guard lock(capture.grid_cache_mutex);
        if (capture.grid && capture.grid_generation == generation) return capture.grid;
        // The last grid is kept so that cells hidden by the program's own windows can carry their
        // old values forward.
        previous = capture.grid;
    }
    platform::ScreenFramePtr frame;
    {
        std::lock_guard lock(capture.latest_frame_mutex);
        frame = capture.latest_frame;
    }
    if (!frame) return nullptr;
    const FrameView view = frame_view(*frame);
    if (!view.base) return nullptr;

    auto grid = std::make_shared<LumaGrid>();
    // On wide frames only every second row and column is sampled, which cuts the pixel reads to
    // about a quarter.
    const std::uint64_t step = view.width >= kGridHalfSamplingWidth ? 2 : 1;
    for (std::uint64_t r = 0; r < kGridRows; ++r) {
        const auto [row_start, row_end] = cell_range(r, kGridRows, view.height);
        for (std::uint64_t c = 0; c < kGridColumns; ++c) {
            const auto [column_start, column_end] = cell_range(c, kGridColumns, view.width);
            const Box box{column_start, column_end, row_start, row_end};
            std::uint64_t blue = 0, green = 0, red = 0, n = 0;
            const auto hidden = own_windows_over(view, box);
            for (std::uint64_t y = row_start; y < row_end; y += step) {
                const std::uint8_t* row = view.base + y * view.bytes_per_row;
                for (std::uint64_t x = column_start; x < column_end; x += step) {
                    if (!hidden.empty() && covered(hidden, x, y)) continue;
                    blue += row[x * 4];
                    green += row[x * 4 + 1];
                    red += row[x * 4 + 2];
                    ++n;
                }
            }
            // Cells are stored row by row: cell (r, c) is at index r * kGridColumns + c.
            const std::size_t cell = r * kGridColumns + c;
            if (n == 0 && !hidden.empty()) {
                // Nothing of the screen shows here: what was last seen stands.
                grid->luma[cell] = previous ? previous->luma[cell] : 0;
                continue;
            }
            // The guard against dividing by zero comes after the hidden-cell case has been handled
            // above.
            n = std::max<std::uint64_t>(n, 1);
            // The weights sum to 256, so `>> 8` divides by 256. White (255, 255, 255) gives (256 *
            // 255) >> 8 = 255. Each channel is averaged with integer division before it is
            // weighted.
            grid->luma[cell] =
                static_cast<std::uint8_t>((77 * (red / n) + 150 * (green / n) + 29 * (blue / n)) >> 8);
        }
    }
    std::lock_guard lock(capture.grid_cache_mutex);
    capture.grid_generation = generation;
    capture.grid = grid;
    return grid;
}

}  // namespace zolvik

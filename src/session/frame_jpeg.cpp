/*
 * Scales a captured BGRA frame down by box averaging and encodes it as JPEG, leaving this
 * program's own windows out of every average. encode_frame_jpeg picks one scale for both sides and
 * splits source columns and rows into spans with box_spans. For each output row it sums the source
 * pixels into per-column totals, then divides those totals into RGB bytes. grab_frame_jpeg takes
 * the latest frame under the capture's lock and makes the main JPEG and, when asked, the small
 * live one from the same view.
 */
#include <algorithm>
#include <cmath>

#include "media/jpeg_encoder.h"
#include "session/frames.h"
#include "session/own_window_mask.h"

namespace zolvik {

namespace {

std::uint32_t output_side(double scale, std::uint32_t side) {
    // Rounds to the nearest pixel and raises anything below 2 to 2; e.g. a scale of 0.001 on a
    // side of 1000 gives 1, which becomes 2.
    const auto scaled = static_cast<std::uint32_t>(std::round(scale * side));
    return scaled < 2 ? 2 : scaled;
}

struct Span {
    std::uint64_t start;
    std::uint64_t end;
};

std::vector<Span> box_spans(std::uint64_t outputs, std::uint64_t size) {
    std::vector<Span> spans(outputs);
    for (std::uint64_t i = 0; i < outputs; ++i) {
        // Output i covers source pixels [i*size/outputs, (i+1)*size/outputs), widened to at least
        // one pixel and capped at size; e.g. 3 outputs over 10 give 0-3, 3-6 and 6-10, and 2
        // outputs over 1 pixel both read pixel 0.
        const std::uint64_t start = i * size / outputs;
        spans[i] = {start, std::min(std::max((i + 1) * size / outputs, start + 1), size)};
    }
    return spans;
}

}  // namespace

std::optional<EncodedFrame> encode_frame_jpeg(const FrameView& view, std::uint64_t width_limit,
                                              std::uint64_t long_side_limit) {
    if (!view.base || view.width == 0 || view.height == 0) return std::nullopt;
    const double w = view.width;
    const double h = view.height;
    // The smallest of the two limit ratios and 1, so the picture is never enlarged; e.g. 3200 x
    // 1800 with a width limit of 1600 gives 0.5, which is 1600 x 900.
    const double scale = std::min({static_cast<double>(width_limit) / w,
                                   static_cast<double>(long_side_limit) / std::max(w, h), 1.0});
    const std::uint32_t out_width = output_side(scale, view.width);
    const std::uint32_t out_height = output_side(scale, view.height);
    // The encoder takes 16-bit sides, so larger outputs are refused here instead of being cut
    // short by the cast.
    if (out_width > 0xffff || out_height > 0xffff) return std::nullopt;

    const auto columns = box_spans(out_width, view.width);
    const auto rows = box_spans(out_height, view.height);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(out_width) * out_height * 3);
    std::uint8_t* out = rgb.data();
    // One pass over the source rows of each output row, summing into the output columns: the program's
    // windows are looked up once per source row rather than once per output pixel.
    std::vector<std::uint64_t> sums(static_cast<std::size_t>(out_width) * 4);  // blue, green, red, pixels
    std::vector<platform::PixelArea> hidden;
    for (const Span& row_span : rows) {
        std::fill(sums.begin(), sums.end(), 0);
        for (std::uint64_t y = row_span.start; y < row_span.end; ++y) {
            // The windows that cover this one source row; when there are none, the fast path adds
            // every pixel without a per-pixel check.
            hidden = own_windows_over(view, {0, view.width, y, y + 1});
            const std::uint8_t* line = view.base + y * view.bytes_per_row;
            std::uint64_t* sum = sums.data();
            if (hidden.empty()) {
                for (const Span& column_span : columns) {
                    const std::uint8_t* pixel = line + column_span.start * 4;
                    for (std::uint64_t x = column_span.start; x < column_span.end; ++x, pixel += 4) {
                        sum[0] += pixel[0];
                        sum[1] += pixel[1];
                        sum[2] += pixel[2];
                    }
                    // The whole span counts, because the fast path skips no pixel.
                    sum[3] += column_span.end - column_span.start;
                    sum += 4;
                }
                continue;
            }
            for (const Span& column_span : columns) {
                for (std::uint64_t x = column_span.start; x < column_span.end; ++x) {
                    // A covered pixel adds nothing to the colour sums or to the pixel count.
                    if (covered(hidden, x, y)) continue;
                    const std::uint8_t* pixel = line + x * 4;
                    sum[0] += pixel[0];
                    sum[1] += pixel[1];
                    sum[2] += pixel[2];
                    ++sum[3];
                }
                sum += 4;
            }
        }
        // Three integer divisions per pixel cost more than the sums: (s + 0.5) / n in doubles truncates to
        // exactly s / n (the half keeps it clear of the next integer), and boxes mostly share their size.
        std::uint64_t last_n = 0;
        double inverse = 0;
        for (const std::uint64_t* sum = sums.data(); sum != sums.data() + sums.size(); sum += 4) {
            // A pixel made only of the program's windows stays black.
            const std::uint64_t n = std::max<std::uint64_t>(sum[3], 1);
            if (n != last_n) {
                last_n = n;
                inverse = 1.0 / static_cast<double>(n);
            }
            *out++ = static_cast<std::uint8_t>((static_cast<double>(sum[2]) + 0.5) * inverse);
            *out++ = static_cast<std::uint8_t>((static_cast<double>(sum[1]) + 0.5) * inverse);
            *out++ = static_cast<std::uint8_t>((static_cast<double>(sum[0]) + 0.5) * inverse);
        }
    }
    auto jpeg = media::encode_rgb_jpeg(rgb.data(), static_cast<std::uint16_t>(out_width),
                                       static_cast<std::uint16_t>(out_height));
    if (!jpeg) return std::nullopt;
    return EncodedFrame{std::move(*jpeg), out_width, out_height};
}

std::optional<GrabbedFrame> grab_frame_jpeg(CaptureShared& capture, bool live) {
    platform::ScreenFramePtr frame;
    {
        std::lock_guard lock(capture.latest_frame_mutex);
        // Only the frame pointer is copied under the lock; the encoding runs after the lock is
        // released.
        frame = capture.latest_frame;
    }
    if (!frame) return std::nullopt;
    const FrameView view = frame_view(*frame);
    if (!view.base) return std::nullopt;
    GrabbedFrame grabbed;
    grabbed.main = encode_frame_jpeg(view, kMainJpegWidth, kNoLimit);
    if (live) {
        // A failed live encoding leaves live empty and does not affect the main picture.
        if (auto small = encode_frame_jpeg(view, kNoLimit, kLiveJpegSide)) grabbed.live = std::move(small->jpeg);
    }
    return grabbed;
}

}  // namespace zolvik

/*
 * Converts or rescales 32-bit BGRA pictures with libyuv. A picture already at the target size goes
 * straight to I420; otherwise it is converted at its own size into a temporary buffer, and those
 * planes are box-scaled into the target. scale_bgra box-scales BGRA to BGRA. Each entry checks
 * sizes first and answers false on any check or library failure.
 */
#include "media/pixel_convert.h"

#include <vector>

#include <libyuv/convert.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

namespace zolvik::media {

namespace {

// A view is usable when it has pixels, a positive size and rows wide enough for 4 bytes per pixel:
// 100 pixels wide needs a stride of at least 400.
bool usable(const BgraView& view) {
    return view.data != nullptr && view.width > 0 && view.height > 0 && view.stride >= view.width * 4;
}

}  // namespace

bool bgra_to_i420(const BgraView& source, const I420Planes& target) {
    if (!usable(source) || target.width <= 0 || target.height <= 0) return false;
    // libyuv calls little-endian BGRA bytes "ARGB".
    if (source.width == target.width && source.height == target.height) {
        return libyuv::ARGBToI420(source.data, source.stride, target.y, target.y_stride, target.u,
                                  target.u_stride, target.v, target.v_stride, target.width, target.height) == 0;
    }
    // Convert at the source size, then scale the planes: a third of the bytes of scaling BGRA.
    const int cw = (source.width + 1) / 2;
    // Chroma sizes round up, so an odd dimension keeps its last column and row: a 1279 x 719
    // source gives 640 x 360 chroma planes.
    const int ch = (source.height + 1) / 2;
    // One allocation holds Y, U and V back to back, with strides equal to their widths; 1920 x
    // 1080 needs 2,073,600 + 2 x 518,400 = 3,110,400 bytes.
    std::vector<std::uint8_t> scratch(static_cast<std::size_t>(source.width) * source.height +
                                      2 * static_cast<std::size_t>(cw) * ch);
    std::uint8_t* y = scratch.data();
    std::uint8_t* u = y + static_cast<std::size_t>(source.width) * source.height;
    std::uint8_t* v = u + static_cast<std::size_t>(cw) * ch;
    if (libyuv::ARGBToI420(source.data, source.stride, y, source.width, u, cw, v, cw, source.width,
                           source.height) != 0) {
        return false;
    }
    return libyuv::I420Scale(y, source.width, u, cw, v, cw, source.width, source.height, target.y,
                             target.y_stride, target.u, target.u_stride, target.v, target.v_stride, target.width,
                             target.height, libyuv::kFilterBox) == 0;
}

bool scale_bgra(const BgraView& source, std::uint8_t* target, int target_width, int target_height,
                int target_stride) {
    if (!usable(source) || target == nullptr || target_width <= 0 || target_height <= 0 ||
        target_stride < target_width * 4) {
        return false;
    }
    return libyuv::ARGBScale(source.data, source.stride, source.width, source.height, target, target_stride,
                             target_width, target_height, libyuv::kFilterBox) == 0;
}

}  // namespace zolvik::media

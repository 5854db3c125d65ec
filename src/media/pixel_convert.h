#pragma once

#include <cstddef>
#include <cstdint>

namespace zolvik::media {

//! A read-only BGRA picture: per pixel blue, green, red and an unused alpha byte; rows `stride` bytes
//! apart (at least 4 x width).
struct BgraView {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
};

//! A writable planar 4:2:0 picture (BT.601, limited range, as H.264 expects).
struct I420Planes {
    std::uint8_t* y = nullptr;
    int y_stride = 0;
    std::uint8_t* u = nullptr;
    int u_stride = 0;
    std::uint8_t* v = nullptr;
    int v_stride = 0;
    int width = 0;
    int height = 0;
};

//! Converts BGRA to 4:2:0, box-scaling first when the sizes differ. False on a bad size.
bool bgra_to_i420(const BgraView& source, const I420Planes& target);

//! Box-scales a BGRA picture into `target` (target_stride bytes per row). False on a bad size.
bool scale_bgra(const BgraView& source, std::uint8_t* target, int target_width, int target_height,
                int target_stride);

}  // namespace zolvik::media

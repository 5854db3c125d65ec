#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace zolvik::platform {

//! One image as a StatusNotifierItem host reads it: each pixel four bytes A, R, G, B (ARGB32 in network
//! byte order), not premultiplied, rows top to bottom.
struct SniPixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
};

//! The PNG's pixels as a pixmap; nothing when the bytes are not a readable PNG.
std::optional<SniPixmap> sni_pixmap_from_png(const std::vector<std::uint8_t>& png);

}  // namespace zolvik::platform

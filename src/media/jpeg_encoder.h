#pragma once

#include <cstdint>
#include <vector>

#include "runtime/result.h"

namespace zolvik::media {

//! Quality of every JPEG the program makes.
inline constexpr int kJpegQuality = 72;

//! Encodes packed 8-bit RGB (red, green, blue per pixel, rows of 3 x width bytes) as a baseline JFIF
//! file: 4:2:0 chroma, pixel density 1:1 without unit.
Result<std::vector<std::uint8_t>> encode_rgb_jpeg(const std::uint8_t* rgb, std::uint16_t width, std::uint16_t height,
                                                  int quality = kJpegQuality);

}  // namespace zolvik::media

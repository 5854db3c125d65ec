#pragma once

#include <cstdint>
#include <vector>

namespace zolvik {

//! The tray icon's 36 x 36 PNG image: the idle mark, or the busy mark (red and grey).
const std::vector<std::uint8_t>& tray_image_png(bool busy);

}  // namespace zolvik

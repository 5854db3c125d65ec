#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zolvik {

//! The tray icon's 36 x 36 PNG image: the idle mark, or the busy mark (red and grey).
const std::vector<std::uint8_t>& tray_image_png(bool busy);

//! The idle mark as a symbolic SVG icon: the same shapes in one colour, which desktop panels repaint in
//! their own text colour, so the mark shows on dark and light panels alike.
const std::string& tray_symbolic_svg();

}  // namespace zolvik

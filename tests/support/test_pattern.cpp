/*
 * Fills a BGRA buffer of four bytes per pixel, in rows of width*4 bytes with no padding, either
 * with a picture that depends on the frame index or with one flat colour; alpha is always 255.
 */
#include "support/test_pattern.h"

namespace zolvik::test {

TestPattern::TestPattern(int width, int height)
    : width_(width), height_(height), pixels_(static_cast<std::size_t>(width) * height * 4, 0) {}

void TestPattern::draw(int index) {
    for (int y = 0; y < height_; ++y) {
        std::uint8_t* row = pixels_.data() + static_cast<std::size_t>(y) * width_ * 4;
        const int sy = y + 7 * index;  // the texture scrolls up by seven rows per frame
        for (int x = 0; x < width_; ++x) {
            // Masking to 0x3f keeps texture within 0..63, so texture*3+40 is at most 229 and
            // 200-texture at least 137, and no byte wraps.
            const unsigned texture = static_cast<unsigned>((x * 13) ^ (sy * 29)) & 0x3f;
            // Bars are 48 pixels wide and slide 5 pixels per index: at index 0 columns 0..47 form
            // a bar, at index 1 columns 0..42.
            const bool bar = ((x + 5 * index) / 48) % 2 == 0;
            row[x * 4 + 0] = static_cast<std::uint8_t>(texture * 3 + (bar ? 40 : 0));
            row[x * 4 + 1] = static_cast<std::uint8_t>((sy * 2 + x / 4) & 0xff);
            row[x * 4 + 2] = static_cast<std::uint8_t>(bar ? 200 - texture : texture + 20);
            row[x * 4 + 3] = 255;
        }
    }
}

void TestPattern::fill(std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
    for (std::size_t i = 0; i < pixels_.size(); i += 4) {
        pixels_[i] = blue;
        pixels_[i + 1] = green;
        pixels_[i + 2] = red;
        pixels_[i + 3] = 255;
    }
}

}  // namespace zolvik::test

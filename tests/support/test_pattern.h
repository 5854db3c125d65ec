#pragma once

#include <cstdint>
#include <vector>

#include "media/pixel_convert.h"

namespace zolvik::test {

//! A BGRA picture that changes with every index: moving bars over a fine texture, so that an encoder
//! has real work on each frame (like a scrolling page) and no two indices look alike.
class TestPattern {
public:
    TestPattern(int width, int height);
    void draw(int index);
    //! Fills every pixel with one colour (alpha 255).
    void fill(std::uint8_t blue, std::uint8_t green, std::uint8_t red);
    media::BgraView view() const { return {pixels_.data(), width_, height_, width_ * 4}; }
    std::vector<std::uint8_t>& pixels() { return pixels_; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    int width_;
    int height_;
    std::vector<std::uint8_t> pixels_;
};

}  // namespace zolvik::test

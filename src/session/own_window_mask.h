#pragma once

#include <cstdint>
#include <vector>

#include "session/frames.h"

namespace zolvik {

//! A block of source pixels: columns [left, right) and rows [top, bottom).
struct Box {
    std::uint64_t left = 0, right = 0, top = 0, bottom = 0;
};

//! The program's own windows of `view` that overlap `box`; usually none, so the pixel loops can keep
//! their plain path.
inline std::vector<platform::PixelArea> own_windows_over(const FrameView& view, const Box& box) {
    std::vector<platform::PixelArea> over;
    for (const auto& area : view.own_windows) {
        if (area.width <= 0 || area.height <= 0) continue;
        const auto left = std::uint64_t(std::max(area.x, 0)), top = std::uint64_t(std::max(area.y, 0));
        const auto right = std::uint64_t(std::max(area.x + area.width, 0));
        const auto bottom = std::uint64_t(std::max(area.y + area.height, 0));
        if (left < box.right && box.left < right && top < box.bottom && box.top < bottom) over.push_back(area);
    }
    return over;
}

//! Whether pixel (x, y) lies in one of `areas`.
inline bool covered(const std::vector<platform::PixelArea>& areas, std::uint64_t x, std::uint64_t y) {
    for (const auto& area : areas)
        if (area.contains(int(x), int(y))) return true;
    return false;
}

}  // namespace zolvik

#pragma once

#include <vector>

#include "platform/geometry.h"

namespace zolvik::platform {

//! The part of a window that shows: a rounded rectangle this far inside the window's edges, in points.
struct WindowShape {
    double top = 0;
    double sides = 0;
    double bottom = 0;
    double corner_radius = 0;
    bool operator==(const WindowShape&) const = default;
};

//! One row of pixels of a shape: it covers x from `begin` up to, not including, `end`.
struct ShapeRow {
    int y = 0;
    int begin = 0;
    int end = 0;
    bool operator==(const ShapeRow&) const = default;
};

//! The rows `shape` covers in a window of `size` (whole pixels, top-left origin): a pixel belongs to
//! it when its centre lies inside the rounded rectangle. Empty rows are left out.
std::vector<ShapeRow> shape_rows(const WindowShape& shape, Size size);

}  // namespace zolvik::platform

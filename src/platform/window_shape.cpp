#include "platform/window_shape.h"

#include <algorithm>
#include <cmath>

namespace zolvik::platform {

std::vector<ShapeRow> shape_rows(const WindowShape& shape, Size size) {
    const double left = shape.sides, right = size.width - shape.sides;
    const double top = shape.top, bottom = size.height - shape.bottom;
    std::vector<ShapeRow> rows;
    if (right <= left || bottom <= top) return rows;
    // A radius larger than half the box would make the corners overlap.
    const double radius = std::clamp(shape.corner_radius, 0.0, std::min(right - left, bottom - top) / 2);
    const int last = static_cast<int>(std::ceil(size.height));
    for (int y = 0; y < last; ++y) {
        const double centre = y + 0.5;
        if (centre < top || centre > bottom) continue;
        // How far the row sits inside the band of the corners' arcs, measured from the arcs' centres.
        const double into = std::max({0.0, top + radius - centre, centre - (bottom - radius)});
        const double cut = radius - std::sqrt(std::max(0.0, radius * radius - into * into));
        const int begin = static_cast<int>(std::ceil(left + cut - 0.5));
        const int end = static_cast<int>(std::floor(right - cut - 0.5)) + 1;
        if (end > begin) rows.push_back({y, begin, end});
    }
    return rows;
}

}  // namespace zolvik::platform

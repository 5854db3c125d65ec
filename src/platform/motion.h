#pragma once

#include <chrono>
#include <memory>
#include <vector>

namespace zolvik::platform {

//! Steps per second of motion a window draws itself.
inline constexpr int kMotionStepsPerSecond = 30;

struct MotionColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    bool operator==(const MotionColor&) const = default;
};

//! One rounded rectangle of a motion step, in the page's coordinates (CSS pixels, top-left origin),
//! filled with a vertical gradient from `top` to `bottom` (equal for a flat fill).
struct MotionShape {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double corner_x = 0;
    double corner_y = 0;
    MotionColor top;
    MotionColor bottom;
    double opacity = 1;
};

//! Small endless animations a window draws over its page on its own, so that the page does not have to
//! paint again for each step.
class MotionSource {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~MotionSource() = default;
    //! What to draw at `now`.
    virtual std::vector<MotionShape> shapes_at(Clock::time_point now) const = 0;
};

}  // namespace zolvik::platform

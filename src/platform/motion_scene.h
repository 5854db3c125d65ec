#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/motion.h"
#include "runtime/json.h"
#include "runtime/result.h"

namespace zolvik::platform {

//! An endless there-and-back loop, as CSS keyframes at 0 %, 50 % and 100 % with ease-in-out: each value
//! goes from its first number to its second at half time and back.
struct MotionLoop {
    double duration_ms = 0;
    double delay_ms = 0;
    double elapsed_ms = 0;
    double scale_x[2] = {1, 1};
    double scale_y[2] = {1, 1};
    double opacity[2] = {1, 1};
};

//! A one-way change of a shape's vertical scale (the row it sits in), eased by cubic-bezier(`easing`).
struct MotionAmplitude {
    double from = 1;
    double to = 1;
    double elapsed_ms = 0;
    double duration_ms = 0;
    double easing[4] = {0, 0, 1, 1};
};

//! One shape as the page laid it out (CSS pixels), scaled about its centre by its loop and amplitude.
struct MotionSceneShape {
    double x = 0, y = 0, width = 0, height = 0, radius = 0;
    MotionColor top, bottom;
    std::optional<MotionLoop> loop;
    std::optional<MotionAmplitude> amplitude;
};

//! A page's motion from the moment it was received.
class MotionScene : public MotionSource {
public:
    MotionScene(std::vector<MotionSceneShape> shapes, Clock::time_point received)
        : shapes_(std::move(shapes)), received_(received) {}
    std::vector<MotionShape> shapes_at(Clock::time_point now) const override;

private:
    std::vector<MotionSceneShape> shapes_;
    Clock::time_point received_;
};

//! Reads a page's `{"shapes": [...]}`; nothing for an empty list; an error names the first bad field.
Result<std::shared_ptr<const MotionSource>> motion_from_page(const Json& scene, MotionSource::Clock::time_point received);

}  // namespace zolvik::platform

/*
 * Turns a page's JSON motion scene into shapes a window draws at any moment without the page.
 * motion_from_page checks the list and reads each entry through read_shape, whose Reader checks
 * every field against fixed ranges and names the first bad one with the shape's index. The result
 * is a MotionScene stamped with its receive time; shapes_at measures time since then, runs each
 * loop through an ease-in-out there-and-back curve and each amplitude through its own
 * cubic-bezier, and scales the shape about its centre.
 */
#include "platform/motion_scene.h"

#include <cmath>
#include <string>

#include <fmt/format.h>

namespace zolvik::platform {
namespace {

// Far beyond any window, so only nonsense is refused.
constexpr std::size_t kMaxShapes = 32;
// Coordinates and sizes are CSS pixels; kMaxMs bounds every time in milliseconds, kMaxScale every
// scale factor and the easing's control points.
constexpr double kMaxCoordinate = 8192;
constexpr double kMaxSize = 1024;
constexpr double kMaxMs = 1e12;
constexpr double kMaxScale = 16;

// CSS's cubic-bezier(x1, y1, x2, y2): the curve's progress for a time fraction. The curve's x grows with
// its parameter for every CSS easing (x1, x2 within 0..1), so halving finds the parameter.
double cubic_bezier(const double (&curve)[4], double x) {
    // Outside 0..1 the curve is pinned to its ends, so an amplitude past its duration holds its
    // `to` value.
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    auto at = [](double a, double b, double t) { return 3 * (1 - t) * (1 - t) * t * a + 3 * (1 - t) * t * t * b + t * t * t; };
    double low = 0, high = 1;
    for (int i = 0; i < 30; ++i) {
        const double middle = (low + high) / 2;
        (at(curve[0], curve[2], middle) < x ? low : high) = middle;
    }
    // The y polynomial at the found parameter is the eased progress; for ease-in-out, x = 0.5
    // gives 0.5 by symmetry.
    return at(curve[1], curve[3], (low + high) / 2);
}

constexpr double kEaseInOut[4] = {0.42, 0, 0.58, 1};

double loop_at(const MotionLoop& loop, double since_ms) {
    // A negative delay starts the loop part-way through; a positive one holds its first values
    // until the delay has passed.
    const double time = loop.elapsed_ms + since_ms - loop.delay_ms;
    if (time < 0 || loop.duration_ms <= 0) return 0;
    const double phase = std::fmod(time, loop.duration_ms) / loop.duration_ms;
    // Phase runs 0..1 over one duration, easing 0 to 1 in the first half and back in the second.
    // With 1000 ms: 250 ms gives ease(0.5) = 0.5, 500 ms gives 1, 750 ms gives 0.5 again.
    return phase < 0.5 ? cubic_bezier(kEaseInOut, phase * 2) : 1 - cubic_bezier(kEaseInOut, (phase - 0.5) * 2);
}

// Linear mix: range {1, 1.5} at progress 0.5 gives 1.25.
double between(const double (&range)[2], double progress) { return range[0] + (range[1] - range[0]) * progress; }

bool in_range(const Json& value, double low, double high) {
    if (!value.is_number()) return false;
    const double number = value.get<double>();
    return std::isfinite(number) && number >= low && number <= high;
}

// Reads the page's JSON into our structures, naming the first thing that is wrong.
class Reader {
public:
    Result<void> number(const Json& object, const char* key, double& target, double low, double high) {
        auto it = object.find(key);
        // A missing key and one of the wrong type get the same refusal.
        if (it == object.end() || !it->is_number()) return refuse(key, "a number");
        if (!in_range(*it, low, high)) return refuse(key, fmt::format("a number from {} to {}", low, high));
        target = it->get<double>();
        return ok();
    }

    template <std::size_t N>
    Result<void> numbers(const Json& object, const char* key, double (&target)[N], double low, double high) {
        auto it = object.find(key);
        // The list must have exactly N entries; each is range-checked, and entries already copied
        // stay in target when a later one fails.
        if (it == object.end() || !it->is_array() || it->size() != N) return refuse(key, fmt::format("{} numbers", N));
        for (std::size_t i = 0; i < N; ++i) {
            if (!in_range((*it)[i], low, high)) return refuse(key, fmt::format("{} numbers from {} to {}", N, low, high));
            target[i] = (*it)[i].get<double>();
        }
        return ok();
    }

    Result<void> color(const Json& object, const char* key, MotionColor& target) {
        auto it = object.find(key);
        const std::string text = it != object.end() && it->is_string() ? it->get<std::string>() : "";
        // Exactly a hash and six hex digits; the short #rgb form and colour names are refused.
        if (text.size() != 7 || text[0] != '#' || text.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos)
            return refuse(key, "a colour as #rrggbb");
        const auto value = static_cast<unsigned>(std::stoul(text.substr(1), nullptr, 16));
        // Each byte becomes 0..1: "#ff8000" gives red 1, green 128/255 ≈ 0.502, blue 0.
        target = {((value >> 16) & 0xff) / 255.0, ((value >> 8) & 0xff) / 255.0, (value & 0xff) / 255.0};
        return ok();
    }

    Error refuse(const char* key, const std::string& expected) const {
        return make_error(fmt::format("a motion scene's shape {} needs `{}` as {}", shape, key, expected));
    }

    // Zero-based index of the shape being read, advanced by motion_from_page after each success,
    // so refusals name the right entry.
    std::size_t shape = 0;
};

Result<MotionSceneShape> read_shape(Reader& read, const Json& item) {
    MotionSceneShape shape;
    if (!item.is_object()) return read.refuse("shape", "an object");
    // Every read in the braced list runs first, left to right; the loop then returns the first
    // failure in that order.
    for (auto step : {read.number(item, "x", shape.x, -kMaxCoordinate, kMaxCoordinate),
                      read.number(item, "y", shape.y, -kMaxCoordinate, kMaxCoordinate),
                      read.number(item, "width", shape.width, 0, kMaxSize),
                      read.number(item, "height", shape.height, 0, kMaxSize),
                      read.number(item, "radius", shape.radius, 0, kMaxSize), read.color(item, "top", shape.top),
                      read.color(item, "bottom", shape.bottom)}) {
        if (!step) return std::move(step).take_error();
    }
    if (auto it = item.find("loop"); it != item.end() && !it->is_null()) {
        if (!it->is_object()) return read.refuse("loop", "an object or null");
        MotionLoop loop;
        // durationMs starts at 1, so loop_at never divides by zero for a loop read here.
        for (auto step : {read.number(*it, "durationMs", loop.duration_ms, 1, kMaxMs),
                          read.number(*it, "delayMs", loop.delay_ms, -kMaxMs, kMaxMs),
                          read.number(*it, "elapsedMs", loop.elapsed_ms, 0, kMaxMs),
                          read.numbers(*it, "scaleX", loop.scale_x, 0, kMaxScale),
                          read.numbers(*it, "scaleY", loop.scale_y, 0, kMaxScale),
                          read.numbers(*it, "opacity", loop.opacity, 0, 1)}) {
            if (!step) return std::move(step).take_error();
        }
        shape.loop = loop;
    }
    if (auto it = item.find("amplitude"); it != item.end() && !it->is_null()) {
        if (!it->is_object()) return read.refuse("amplitude", "an object or null");
        MotionAmplitude amplitude;
        for (auto step : {read.number(*it, "from", amplitude.from, 0, kMaxScale),
                          read.number(*it, "to", amplitude.to, 0, kMaxScale),
                          read.number(*it, "elapsedMs", amplitude.elapsed_ms, 0, kMaxMs),
                          read.number(*it, "durationMs", amplitude.duration_ms, 0, kMaxMs),
                          read.numbers(*it, "easing", amplitude.easing, -kMaxScale, kMaxScale)}) {
            if (!step) return std::move(step).take_error();
        }
        // Only the x control points are held to 0..1, as cubic_bezier's halving needs; y values
        // may leave 0..1, letting the scale overshoot.
        if (amplitude.easing[0] < 0 || amplitude.easing[0] > 1 || amplitude.easing[2] < 0 || amplitude.easing[2] > 1)
            return read.refuse("easing", "a CSS cubic-bezier (its x values from 0 to 1)");
        shape.amplitude = amplitude;
    }
    return shape;
}

}  // namespace

Result<std::shared_ptr<const MotionSource>> motion_from_page(const Json& scene, MotionSource::Clock::time_point received) {
    const Json* list = nullptr;
    if (scene.is_object()) {
        auto it = scene.find("shapes");
        if (it != scene.end()) list = &*it;
    }
    if (!list || !list->is_array() || list->size() > kMaxShapes)
        return make_error(fmt::format("a motion scene needs `shapes` as a list of at most {} shapes", kMaxShapes));
    std::vector<MotionSceneShape> shapes;
    Reader read;
    for (const auto& item : *list) {
        auto shape = read_shape(read, item);
        if (!shape) return std::move(shape).take_error();
        shapes.push_back(shape.value());
        ++read.shape;
    }
    // An empty list gives a null pointer, not an error: there is nothing to draw.
    if (shapes.empty()) return std::shared_ptr<const MotionSource>();
    return std::shared_ptr<const MotionSource>(std::make_shared<MotionScene>(std::move(shapes), received));
}

std::vector<MotionShape> MotionScene::shapes_at(Clock::time_point now) const {
    // A clock reading before the receive time counts as no time passed.
    const double since_ms = std::max(0.0, std::chrono::duration<double, std::milli>(now - received_).count());
    std::vector<MotionShape> out;
    out.reserve(shapes_.size());
    for (const auto& shape : shapes_) {
        double scale_x = 1, scale_y = 1, opacity = 1;
        if (shape.loop) {
            const double progress = loop_at(*shape.loop, since_ms);
            scale_x = between(shape.loop->scale_x, progress);
            scale_y = between(shape.loop->scale_y, progress);
            opacity = between(shape.loop->opacity, progress);
        }
        if (const auto& amplitude = shape.amplitude) {
            // Amplitude progress is not wrapped: elapsed 300 plus 200 since, over duration 400,
            // gives 1.25, which cubic_bezier pins to 1; duration 0 jumps straight to `to`.
            const double progress = amplitude->duration_ms > 0
                                        ? (amplitude->elapsed_ms + since_ms) / amplitude->duration_ms
                                        : 1;
            scale_y *= amplitude->from + (amplitude->to - amplitude->from) * cubic_bezier(amplitude->easing, progress);
        }
        const double width = shape.width * scale_x, height = shape.height * scale_y;
        // Centring: x 10, width 20 at scale_x 1.5 gives width 30 and x 10 + (20 - 30) / 2 = 5. The
        // radius scales on each axis, so corners become elliptical.
        out.push_back({shape.x + (shape.width - width) / 2, shape.y + (shape.height - height) / 2, width, height,
                       shape.radius * scale_x, shape.radius * scale_y, shape.top, shape.bottom, opacity});
    }
    return out;
}

}  // namespace zolvik::platform

#pragma once

namespace zolvik::platform {

struct Point {
    double x = 0;
    double y = 0;
};

struct Size {
    double width = 0;
    double height = 0;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
};

//! A rectangle reported by the shell, in logical points or in physical pixels.
struct ShellRect {
    Rect rect;
    bool physical = false;
};

//! One screen. Frames use the bottom-left origin of the global desktop (y grows upward), as the
//! placement rules are written; backends convert.
struct Screen {
    Rect frame;
    Rect visible_frame;
    double scale = 1.0;
};

}  // namespace zolvik::platform

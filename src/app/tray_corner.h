#pragma once

#include <optional>
#include <vector>

#include "platform/geometry.h"

namespace zolvik {

//! Where the tray most likely lies when nothing has told where its icon is (no click yet, a tray that
//! gives no rectangle): the corner of a work area beside the edge a panel takes out of its monitor. A
//! panel at the top or bottom keeps its status area at the right end; a panel at a side keeps it at the
//! bottom. The top is preferred to the bottom, the bottom to the right, the right to the left; the main
//! screen's panel to another screen's. With no panel anywhere, the main screen's top right. `screens`
//! are the shell's (points, bottom-left origin, the main screen first); the answer is a point in points
//! with a top-left origin, as a tray icon's rectangle is given; none without screens.
std::optional<platform::ShellRect> tray_corner(const std::vector<platform::Screen>& screens);

}  // namespace zolvik

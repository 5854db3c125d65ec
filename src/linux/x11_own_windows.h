#pragma once

#include <optional>
#include <vector>

#include "platform/screen_source.h"

typedef struct _XDisplay Display;

namespace zolvik::platform::linux_x11 {

//! Where the viewable top-level windows of process `pid` lie, in root coordinates (borders included).
//! A window is the process's when its _NET_WM_PID says so, on the top-level window itself or, under a
//! reparenting window manager, on the client window directly inside that frame. Windows that vanish
//! during the walk are skipped; protocol errors are left on the connection for its owner to clear.
std::vector<PixelArea> own_window_areas(Display* display, unsigned long pid);

//! `area` (root coordinates) seen in a frame that shows `monitor` (root coordinates) scaled to
//! `width` x `height`: translated, scaled and clipped to the frame; nothing when it falls outside.
std::optional<PixelArea> area_in_frame(const PixelArea& area, const PixelArea& monitor, int width, int height);

}  // namespace zolvik::platform::linux_x11

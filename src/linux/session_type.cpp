/*
 * Decides Wayland from the session type, else from a non-empty WAYLAND_DISPLAY.
 */
#include "linux/session_type.h"

#include <cstdlib>

namespace zolvik::platform::linux_x11 {

bool is_wayland_session(const char* session_type, const char* wayland_display) {
    std::string_view type = session_type ? session_type : "";
    // A set type decides alone: "x11" gives false even with WAYLAND_DISPLAY set.
    if (!type.empty()) return type == "wayland";
    return wayland_display && *wayland_display;
}

bool is_wayland_session() { return is_wayland_session(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY")); }

}  // namespace zolvik::platform::linux_x11

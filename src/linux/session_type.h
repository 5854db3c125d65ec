#pragma once

#include <string_view>

namespace zolvik::platform::linux_x11 {

//! What a person reads when a start is refused in a Wayland session.
inline constexpr std::string_view kWaylandRefusal =
    "Zolvik records only X11 sessions, and this is a Wayland session: log in to an X11 session (Xorg) to record.";

//! Whether the desktop session is Wayland: as XDG_SESSION_TYPE says, or, when that names no session
//! type, as a WAYLAND_DISPLAY says. Either may be null (not set).
bool is_wayland_session(const char* session_type, const char* wayland_display);

//! The same for this process's environment.
bool is_wayland_session();

}  // namespace zolvik::platform::linux_x11

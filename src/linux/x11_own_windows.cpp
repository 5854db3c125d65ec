/*
 * Finds the screen areas of one process's viewable top-level windows on an X display and maps such
 * an area into the pixel grid of an image of one monitor. A top-level counts when it carries a
 * matching _NET_WM_PID, or, if it is not override-redirect, when one of its direct children does.
 */
#include "linux/x11_own_windows.h"

#include <algorithm>
#include <cmath>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace zolvik::platform::linux_x11 {

namespace {

// Reads a single 32-bit CARDINAL. A missing property, another type or format, or a different value
// all answer false.
bool owned_by(Display* display, Window window, Atom pid_atom, unsigned long pid) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool read = XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                         &after, &data) == Success;
    // Xlib hands 32-bit properties over as longs.
    const bool ours = read && data && type == XA_CARDINAL && format == 32 && count == 1 &&
                      *reinterpret_cast<unsigned long*>(data) == pid;
    if (data) XFree(data);
    return ours;
}

// A reparenting window manager puts the client inside a frame, so only the frame's direct children
// are checked; deeper nesting is not searched.
bool frame_holds_own_client(Display* display, Window frame, Atom pid_atom, unsigned long pid) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, frame, &root, &parent, &children, &count)) return false;
    bool ours = false;
    for (unsigned i = 0; i < count && !ours; ++i) ours = owned_by(display, children[i], pid_atom, pid);
    if (children) XFree(children);
    return ours;
}

}  // namespace

std::vector<PixelArea> own_window_areas(Display* display, unsigned long pid) {
    std::vector<PixelArea> areas;
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    if (pid_atom == None) return areas;  // nobody on this display has named a process yet
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return areas;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        // Unmapped or unviewable windows are skipped, and so is a window whose attributes cannot
        // be read.
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        const bool ours = owned_by(display, children[i], pid_atom, pid) ||
                          (!attributes.override_redirect && frame_holds_own_client(display, children[i], pid_atom, pid));
        if (!ours) continue;
        // The border counts on both sides: a 100x50 window with border 2 gives 104x54.
        areas.push_back({attributes.x, attributes.y, attributes.width + 2 * attributes.border_width,
                         attributes.height + 2 * attributes.border_width});
    }
    if (children) XFree(children);
    return areas;
}

// Scales an area from screen pixels into a width-by-height image of the monitor. For example, with
// the monitor 1920x1080 at x 1920, a 960-wide image and an area at x 2010 with width 101: left is
// floor(90*0.5)=45, right is ceil(191*0.5)=96, so the width is 51.
std::optional<PixelArea> area_in_frame(const PixelArea& area, const PixelArea& monitor, int width, int height) {
    if (monitor.width <= 0 || monitor.height <= 0) return std::nullopt;
    const double sx = double(width) / monitor.width, sy = double(height) / monitor.height;
    // Outward rounding: a pixel the window touches at all is the window's.
    const int left = std::max(0, int(std::floor((area.x - monitor.x) * sx)));
    const int top = std::max(0, int(std::floor((area.y - monitor.y) * sy)));
    const int right = std::min(width, int(std::ceil((area.x + area.width - monitor.x) * sx)));
    const int bottom = std::min(height, int(std::ceil((area.y + area.height - monitor.y) * sy)));
    // An area wholly outside the monitor clamps to an empty span and yields nothing.
    if (right <= left || bottom <= top) return std::nullopt;
    return PixelArea{left, top, right - left, bottom - top};
}

}  // namespace zolvik::platform::linux_x11

/*
 * Guesses the tray's position from screen geometry. taken_edges compares a screen's visible frame
 * with its full frame to find the edges a panel reserves. tray_corner takes the first screen with
 * such an edge, or else the first screen, and turns the chosen corner into top-left coordinates
 * across the whole desktop.
 */
#include "app/tray_corner.h"

#include <algorithm>

#include "app/island.h"

namespace zolvik {
namespace {

struct TakenEdges {
    bool top = false, bottom = false, left = false, right = false;
    bool any() const { return top || bottom || left || right; }
};

TakenEdges taken_edges(const platform::Screen& screen) {
    const auto& f = screen.frame;
    const auto& v = screen.visible_frame;
    // A screen with no usable visible area reports no panel.
    if (v.width <= 0 || v.height <= 0) return {};
    // With a bottom-left origin, a visible top below the frame's top means a panel at the top, and
    // a visible y above the frame's y means one at the bottom.
    return {v.y + v.height < f.y + f.height - kReservedSpaceTolerance, v.y > f.y + kReservedSpaceTolerance,
            v.x > f.x + kReservedSpaceTolerance, v.x + v.width < f.x + f.width - kReservedSpaceTolerance};
}

}  // namespace

std::optional<platform::ShellRect> tray_corner(const std::vector<platform::Screen>& screens) {
    if (screens.empty()) return std::nullopt;
    const auto with_panel = std::find_if(screens.begin(), screens.end(),
                                         [](const platform::Screen& s) { return taken_edges(s).any(); });
    const auto& home = with_panel == screens.end() ? screens.front() : *with_panel;
    const auto edges = taken_edges(home);
    const auto& area = edges.any() ? home.visible_frame : home.frame;

    double desktop_top = 0;
    for (const auto& s : screens) desktop_top = std::max(desktop_top, s.frame.y + s.frame.height);
    // Flips y against the highest top of all screens. With a desktop top of 1080 and an area at y
    // 0, height 1050, top is 30 and bottom is 1080.
    const double top = desktop_top - (area.y + area.height), bottom = desktop_top - area.y;
    // Half a point inside, so that the point lies on this monitor and not also on its neighbour's edge.
    const double left = area.x + 0.5, right = area.x + area.width - 0.5;

    platform::Point corner{right, top};
    if (!edges.top && (edges.bottom || edges.right)) corner = {right, bottom};
    else if (!edges.top && edges.left) corner = {left, bottom};
    return platform::ShellRect{{corner.x, corner.y, 0, 0}, false};
}

}  // namespace zolvik

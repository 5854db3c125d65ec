// The island drawn over a desktop of one colour, with a compositing manager and without one, and with one
// that starts or stops while the island is shown: around the pill the desktop shows, not a box or trails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "support/app_on_desktop.h"

// Last: Xlib's macros (None, Status, Bool) would clash with names in the headers above.
#include <X11/Xlib.h>

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using test::wait_for;
using test::XWindowInfo;

// Bright, so that the dark pill, a black box and a red or black glow grown opaque all differ from it.
constexpr unsigned long kBackdrop = 0x5ac8fa;
// How far a pixel beside the pill may differ from the backdrop: the pill's soft glow fades into it.
constexpr int kBesideTolerance = 24;
// The pill's fill is near black.
constexpr int kPillBrightest = 48;
// The island's page keeps this much space above the pill and beside it, and this much below.
constexpr int kSpaceAbove = 16, kSpaceBeside = 16, kSpaceBelow = 18;

// A window of one colour over the whole screen, under every other: the desktop the island floats over.
class Backdrop {
public:
    explicit Backdrop(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
        if (!x_) return;
        const int screen = DefaultScreen(x_);
        window_ = XCreateSimpleWindow(x_, RootWindow(x_, screen), 0, 0, unsigned(DisplayWidth(x_, screen)),
                                      unsigned(DisplayHeight(x_, screen)), 0, 0, kBackdrop);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        XChangeWindowAttributes(x_, window_, CWOverrideRedirect, &attributes);
        XMapWindow(x_, window_);
        XLowerWindow(x_, window_);
        XSync(x_, False);
    }
    ~Backdrop() {
        if (x_) XCloseDisplay(x_);
    }
    Backdrop(const Backdrop&) = delete;
    Backdrop& operator=(const Backdrop&) = delete;
    bool shown() const { return x_ != nullptr; }

private:
    Display* x_ = nullptr;
    Window window_ = 0;
};

// A compositing manager owns the screen's _NET_WM_CM_S0 selection while it runs.
bool compositor_running(const std::string& display) {
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return false;
    const bool owned = XGetSelectionOwner(x, XInternAtom(x, "_NET_WM_CM_S0", False)) != 0;
    XCloseDisplay(x);
    return owned;
}

struct Rgb {
    int r, g, b;
};
Rgb rgb(std::uint32_t value) { return {int(value >> 16) & 0xff, int(value >> 8) & 0xff, int(value) & 0xff}; }
std::string text(Rgb c) {
    std::ostringstream out;
    out << "(" << c.r << "," << c.g << "," << c.b << ")";
    return out.str();
}
bool near_backdrop(Rgb c) {
    const Rgb b = rgb(kBackdrop);
    return std::abs(c.r - b.r) <= kBesideTolerance && std::abs(c.g - b.g) <= kBesideTolerance &&
           std::abs(c.b - b.b) <= kBesideTolerance;
}
bool dark(Rgb c) { return c.r <= kPillBrightest && c.g <= kPillBrightest && c.b <= kPillBrightest; }

// What is wrong with one picture of the island, or nothing: the four corners of its frame (outside the
// rounded pill) and the frame's edges beside the pill and above it show the backdrop, and the pill's left
// end (inside the pill, left of anything it holds) shows the pill.
std::string faults(test::AppOnDesktop& env, const XWindowInfo& frame) {
    auto shot = env.desktop().pixels(frame);
    if (shot.size() != std::size_t(frame.width) * std::size_t(frame.height)) return "the screen could not be read";
    auto at = [&](int x, int y) { return rgb(shot[std::size_t(y) * std::size_t(frame.width) + std::size_t(x)]); };
    const int w = frame.width, h = frame.height;
    const int pill_middle = h - kSpaceBelow - 24;
    struct Spot {
        const char* name;
        int x, y;
        bool pill;
    };
    const Spot spots[] = {
        {"top left corner", 1, 1, false},
        {"top right corner", w - 2, 1, false},
        {"bottom left corner", 1, h - 2, false},
        {"bottom right corner", w - 2, h - 2, false},
        {"left edge beside the pill", 1, pill_middle, false},
        {"right edge beside the pill", w - 2, pill_middle, false},
        {"top edge above the pill", w / 2, 1, false},
        {"the pill's left end", kSpaceBeside + 8, pill_middle, true},
    };
    std::string out;
    for (const auto& spot : spots) {
        const Rgb seen = at(spot.x, spot.y);
        const bool right = spot.pill ? dark(seen) && !near_backdrop(seen) : near_backdrop(seen);
        if (!right)
            out += std::string(spot.name) + " at " + std::to_string(spot.x) + "," + std::to_string(spot.y) + " is " +
                   text(seen) + "; ";
    }
    return out;
}

bool same_place(const XWindowInfo& a, const XWindowInfo& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Faults in the pictures taken over `span`, each checked against the island's frame at that moment. A
// picture is judged only when the island held its place and size since the picture before and while it
// was taken: otherwise its pixels and the frame may come from either side of a change, and a compositing
// manager shows a change a little after the server has made it.
std::string faults_over(test::AppOnDesktop& env, std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    std::string found;
    int pictures = 0;
    std::optional<XWindowInfo> last;
    while (std::chrono::steady_clock::now() < until && found.empty()) {
        auto frame = env.island();
        if (!frame) return "the island is gone";
        found = faults(env, *frame);
        auto after = env.island();
        if (!after) return "the island is gone";
        if (!last || !same_place(*last, *frame) || !same_place(*frame, *after)) {
            found.clear();
        } else {
            if (!found.empty())
                found = "island " + std::to_string(frame->width) + "x" + std::to_string(frame->height) + ": " + found;
            ++pictures;
        }
        last = after;
        std::this_thread::sleep_for(100ms);
    }
    return found.empty() && pictures == 0 ? "no picture was taken while the island held still" : found;
}

// True once the page has drawn the pill to its window's size and no size change is under way.
bool pill_in_place(test::AppOnDesktop& env, std::chrono::milliseconds deadline) {
    return wait_for(
        [&] {
            auto first = env.island();
            if (!first || faults(env, *first).find("the pill's") != std::string::npos) return false;
            std::this_thread::sleep_for(500ms);
            auto again = env.island();
            return again && again->width == first->width && again->height == first->height;
        },
        deadline);
}

struct Compositing {
    const char* name;
    bool at_start;  // a compositing manager runs when the island first shows
    bool later;     // and while the recording runs
};

void PrintTo(const Compositing& c, std::ostream* out) { *out << c.name; }

class IslandDrawing : public ::testing::TestWithParam<Compositing> {};

TEST_P(IslandDrawing, OnlyThePillShowsOverTheDesktop) {
    const auto& c = GetParam();
    auto started = test::AppOnDesktop::start(test::kMicrophoneToneHz);
    ASSERT_TRUE(started.ok()) << started.error();
    auto env = std::move(started).value();
    const auto display = env->desktop().display();
    Backdrop backdrop(display);
    ASSERT_TRUE(backdrop.shown());
    std::unique_ptr<test::ChildProcess> compositor;
    auto set_compositor = [&](bool on) {
        if (on) {
            compositor = test::ChildProcess::start({"xcompmgr"}, {{"DISPLAY", display}},
                                                   env->desktop().home() / "xcompmgr.log");
        } else {
            compositor.reset();
        }
        return wait_for([&] { return compositor_running(display) == on; }, 10s);
    };
    ASSERT_TRUE(set_compositor(c.at_start));

    ASSERT_TRUE(env->store_device_token("zvd_desktop_island_drawing").ok());
    auto* app = env->launch({}, "app.log");
    ASSERT_TRUE(app);
    auto log = [&] { return env->output("app.log"); };
    ASSERT_TRUE(env->wait_until_set_up("app.log")) << log();

    // The countdown: the pill rises into place and its number pops each second.
    env->press_record_shortcut();
    ASSERT_TRUE(wait_for([&] { return env->island().has_value(); }, 15s)) << log();
    std::string found;
    // Once the pill is in place, every picture over a second must be right: traces left by its rise
    // would stay until the next resize.
    ASSERT_TRUE(pill_in_place(*env, 10s)) << log();
    found = faults_over(*env, 1s);
    EXPECT_TRUE(found.empty()) << "countdown: " << found;

    // The pill narrows to "Starting", widens to the recording's row and its level bars move.
    if (c.later != c.at_start) ASSERT_TRUE(set_compositor(c.later));
    ASSERT_TRUE(wait_for([&] { return !env->recording_ids().empty(); }, 20s)) << log();
    ASSERT_TRUE(pill_in_place(*env, 10s)) << log();
    found = faults_over(*env, 1s);
    EXPECT_TRUE(found.empty()) << "recording: " << found;
    env->press_record_shortcut();
    EXPECT_TRUE(app->running()) << log();
}

INSTANTIATE_TEST_SUITE_P(Compositors, IslandDrawing,
                         ::testing::Values(Compositing{"NoCompositor", false, false},
                                         Compositing{"Xcompmgr", true, true},
                                         Compositing{"CompositorStarts", false, true},
                                         Compositing{"CompositorStops", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zolvik

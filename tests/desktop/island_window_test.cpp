// The island's window on an X11 desktop: what it asks of the window manager.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/app_on_desktop.h"

// Last: Xlib's macros (None, Status, Bool) would clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using test::wait_for;
using test::XWindowInfo;


// The island once its size and place have held still for a moment.
std::optional<XWindowInfo> settled_island(test::AppOnDesktop& env, std::chrono::milliseconds deadline) {
    std::optional<XWindowInfo> shown;
    wait_for(
        [&] {
            auto first = env.island();
            if (!first) return false;
            std::this_thread::sleep_for(300ms);
            auto again = env.island();
            if (!again || again->x != first->x || again->y != first->y || again->width != first->width ||
                again->height != first->height)
                return false;
            shown = again;
            return true;
        },
        deadline);
    return shown;
}

// Window managers that honour the hints keep the island above other windows, full-screen ones too.
TEST(IslandWindow, TheIslandAsksToStayAbove) {
    auto started = test::AppOnDesktop::start(test::kMicrophoneToneHz);
    ASSERT_TRUE(started.ok()) << started.error();
    auto env = std::move(started).value();
    ASSERT_TRUE(env->store_device_token("zvd_desktop_island_token_2").ok());
    auto* app = env->launch({}, "app.log");
    ASSERT_TRUE(app);
    auto log = [&] { return env->output("app.log"); };
    ASSERT_TRUE(env->wait_until_set_up("app.log")) << log();
    env->press_record_shortcut();
    auto frame = settled_island(*env, 15s);
    ASSERT_TRUE(frame) << log();

    Display* x = XOpenDisplay(env->desktop().display().c_str());
    ASSERT_TRUE(x);
    auto atoms = [&](const char* property) {
        std::vector<std::string> names;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(x, frame->id, XInternAtom(x, property, False), 0, 64, False, XA_ATOM, &type, &format,
                               &count, &after, &data) == Success && data) {
            auto* list = reinterpret_cast<Atom*>(data);
            for (unsigned long i = 0; i < count; ++i) {
                char* name = XGetAtomName(x, list[i]);
                names.emplace_back(name);
                XFree(name);
            }
            XFree(data);
        }
        return names;
    };
    auto type = atoms("_NET_WM_WINDOW_TYPE");
    auto state = atoms("_NET_WM_STATE");
    XCloseDisplay(x);
    ASSERT_FALSE(type.empty());
    EXPECT_EQ(type.front(), "_NET_WM_WINDOW_TYPE_NOTIFICATION");
    EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE"), state.end());
    EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_STICKY"), state.end());
    // X11 cannot keep the island out of another client's screen grab, and the window says so.
    const std::string shared = "[zolvik/window] could not exclude a window from screen sharing";
    const auto text = log();
    EXPECT_NE(text.find(shared), std::string::npos) << text;
    EXPECT_EQ(text.find(shared), text.rfind(shared)) << text;
    env->press_record_shortcut();
}

}  // namespace
}  // namespace zolvik

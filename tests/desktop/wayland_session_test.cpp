// A Wayland session: the program runs on XWayland, where an X11 grab shows only X11 windows, so it
// refuses to record and says why instead of saving a picture with the rest of the desktop black.
#include <gtest/gtest.h>

#include "desktop/whole_app_fixture.h"
#include "linux/session_type.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using test::wait_for;

TEST(SessionType, WaylandIsToldByTheSessionTypeOrElseByTheWaylandDisplay) {
    struct Case {
        const char* session_type;
        const char* wayland_display;
        bool wayland;
    };
    const Case cases[] = {
        {"wayland", "wayland-0", true}, {"wayland", nullptr, true}, {"wayland", "", true},
        {nullptr, "wayland-0", true},   {"", "wayland-1", true},     {"x11", nullptr, false},
        {"x11", "wayland-0", false},    {nullptr, nullptr, false},   {"tty", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::linux_x11::is_wayland_session(c.session_type, c.wayland_display), c.wayland)
            << "XDG_SESSION_TYPE=" << (c.session_type ? c.session_type : "(unset)")
            << " WAYLAND_DISPLAY=" << (c.wayland_display ? c.wayland_display : "(unset)");
    }
}

class WaylandSession : public whole_app::WholeApp {};

TEST_F(WaylandSession, AStartIsRefusedWithOneSentenceAndNothingIsRecorded) {
    ASSERT_TRUE(env->store_device_token("zvd_desktop_wayland_token1").ok());
    // No compositor listens on this name: the program gets on only through the X display it is given.
    app = env->launch({}, log_name, {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-zolvik-none"}});
    ASSERT_TRUE(app);
    ASSERT_TRUE(wait_for([&] { return tray_icon().has_value(); }, 30s)) << "the tray icon works on XWayland\n" << log();
    ASSERT_TRUE(env->wait_until_set_up(log_name)) << log();

    env->press_record_shortcut();
    const std::string refusal = "[zolvik] " + std::string(platform::linux_x11::kWaylandRefusal);
    EXPECT_TRUE(wait_for([&] { return log().find(refusal) != std::string::npos; }, 15s)) << log();
    // Past a countdown's three seconds: a start that went on would have made its recording by now.
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(env->server().received(test::kCreateRoute).empty()) << log();
    EXPECT_TRUE(env->recording_ids().empty());
    EXPECT_TRUE(env->island().has_value()) << "the island shows the sentence\n" << log();
    EXPECT_TRUE(app->running()) << log();
}

}  // namespace
}  // namespace zolvik

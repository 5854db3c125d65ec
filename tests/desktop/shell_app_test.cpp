// The real program under a headless desktop with a tray host: tray clicks, the popover, the menu and
// the exit rules, driven with xdotool as a person would.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/desktop_session.h"
#include "support/read_text.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using test::DesktopSession;
using test::XWindowInfo;

class ShellApp : public ::testing::Test {
protected:
    void SetUp() override {
        session = DesktopSession::start();
        ASSERT_TRUE(session) << "no Xvfb or tray host";
        // A loopback address nobody serves: the program must never reach out anywhere else.
        app = session->launch({ZOLVIK_BINARY_DIR "/src/zolvik"}, "app.log", {{"ZOLVIK_SERVER", "http://127.0.0.1:9"}});
        ASSERT_TRUE(app);
        // The icon is embedded first as 1 x 1 and gets its real size once the tray has placed it.
        ASSERT_TRUE(test::wait_for([&] { return icon().width > 8; }, 20s)) << log();
        // A first start (not onboarded, no audio server here) opens onboarding; close it as a person would.
        ASSERT_TRUE(test::wait_for([&] { return onboarding().has_value(); }, 20s)) << log();
        session->request_close(onboarding()->id);
        ASSERT_TRUE(test::wait_for([&] { return !onboarding(); }, 10s)) << log();
    }

    std::string log() { return test::read_text(session->home() / "app.log"); }

    XWindowInfo icon() {
        for (const auto& w : session->windows_named("Zolvik")) {
            if (w.width < 100 && w.viewable) return w;
        }
        return {};
    }
    std::optional<XWindowInfo> onboarding() {
        for (const auto& w : session->windows_named("Welcome to Zolvik")) {
            if (w.viewable) return w;
        }
        return std::nullopt;
    }
    std::optional<XWindowInfo> popover() {
        for (const auto& w : session->windows_named("Zolvik")) {
            if (w.width == 320 && w.viewable) return w;
        }
        return std::nullopt;
    }
    void click(const XWindowInfo& at, int button) {
        session->xdotool("mousemove " + std::to_string(at.x + at.width / 2) + " " + std::to_string(at.y + at.height / 2) +
                         " click " + std::to_string(button));
    }

    std::unique_ptr<DesktopSession> session;
    std::unique_ptr<test::ChildProcess> app;
};

TEST_F(ShellApp, LeftClickTogglesThePopoverUnderTheIcon) {
    EXPECT_FALSE(popover()) << "the program starts with no window";
    auto tray = icon();

    click(tray, 1);
    ASSERT_TRUE(test::wait_for([&] { return popover().has_value(); }, 15s)) << log();
    auto card = *popover();
    // Centred under the icon, but moved in from the screen's right edge (1920 wide) where it would cross it.
    EXPECT_EQ(card.x, std::min(tray.x + tray.width / 2 - 160, 1920 - 320));
    EXPECT_EQ(card.y, tray.y + tray.height + 4);
    EXPECT_EQ(card.height, 260);

    click(tray, 1);
    EXPECT_TRUE(test::wait_for([&] { return !popover(); }, 10s));

    click(tray, 1);
    EXPECT_TRUE(test::wait_for([&] { return popover().has_value(); }, 10s));
    EXPECT_TRUE(app->running());
}

TEST_F(ShellApp, LosingFocusHidesThePopover) {
    click(icon(), 1);
    ASSERT_TRUE(test::wait_for([&] { return popover().has_value(); }, 15s)) << log();
    std::this_thread::sleep_for(300ms);
    auto panel = session->windows_named("panel");
    ASSERT_FALSE(panel.empty());
    session->xdotool("windowfocus " + std::to_string(panel.front().id));
    EXPECT_TRUE(test::wait_for([&] { return !popover(); }, 10s)) << log();
}

TEST_F(ShellApp, RightClickMenuQuitsWithCodeZero) {
    click(icon(), 3);
    // The menu holds the keyboard once it is open: the first item is "Quit Zolvik".
    ASSERT_TRUE(test::wait_for([&] { return session->keyboard_grabbed(); }, 15s)) << log();
    EXPECT_FALSE(popover()) << "a right click never opens the popover";
    session->xdotool("key Down Return");
    auto code = app->wait(15s);
    ASSERT_TRUE(code) << log();
    EXPECT_EQ(*code, 0) << log();
}

TEST_F(ShellApp, ClosingTheLastWindowKeepsTheProgram) {
    click(icon(), 1);
    ASSERT_TRUE(test::wait_for([&] { return popover().has_value(); }, 15s)) << log();
    session->request_close(popover()->id);
    ASSERT_TRUE(test::wait_for([&] { return !popover(); }, 10s));
    EXPECT_FALSE(app->wait(1500ms)) << log();

    // The icon still answers: the next click builds the popover again.
    click(icon(), 1);
    EXPECT_TRUE(test::wait_for([&] { return popover().has_value(); }, 15s)) << log();
}

TEST_F(ShellApp, ASecondLaunchHandsOverAndEnds) {
    // Same user, same runtime folder: the second copy finds the first and ends at once.
    auto second = session->launch({ZOLVIK_BINARY_DIR "/src/zolvik", "zolvik://record?request=abcdefghijkl"},
                                  "second.log", {{"ZOLVIK_SERVER", "http://127.0.0.1:9"}});
    ASSERT_TRUE(second);
    auto code = second->wait(15s);
    ASSERT_TRUE(code) << test::read_text(session->home() / "second.log");
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(app->running()) << log();
    EXPECT_TRUE(icon().width > 8);
}

// Two launches at the same moment, twenty times over: each time exactly one hands over and ends with
// code 0 while the other stays. The survivor is then killed, leaving its socket file behind for the
// next round, as a crash would.
TEST(SingleCopy, TwentyDoubleLaunchesLeaveOneCopyEachTime) {
    auto session = DesktopSession::start();
    ASSERT_TRUE(session) << "no Xvfb or tray host";
    auto env = session->environment();
    // No session bus: the copies must decide between themselves without one, and none is started for them.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (session->home() / "no-bus").string();
    env["ZOLVIK_SERVER"] = "http://127.0.0.1:9";
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::unique_ptr<test::ChildProcess> copies[2];
        for (int i = 0; i < 2; ++i)
            copies[i] = test::ChildProcess::start({ZOLVIK_BINARY_DIR "/src/zolvik", "zolvik://record?request=abcdefghijkl"},
                                                 env, session->home() / ("copy" + std::to_string(i) + ".log"));
        ASSERT_TRUE(copies[0] && copies[1]);
        int ended = -1;
        ASSERT_TRUE(test::wait_for(
            [&] {
                for (int i = 0; i < 2; ++i)
                    if (!copies[i]->running()) ended = i;
                return ended >= 0;
            },
            10s))
            << "both copies stayed";
        EXPECT_EQ(copies[ended]->wait(0ms), 0) << test::read_text(session->home() / ("copy" + std::to_string(ended) + ".log"));
        auto& survivor = *copies[1 - ended];
        EXPECT_TRUE(survivor.running()) << test::read_text(session->home() / ("copy" + std::to_string(1 - ended) + ".log"));
        ::kill(survivor.pid(), SIGKILL);
        ASSERT_TRUE(survivor.wait(10s));
    }
}

}  // namespace
}  // namespace zolvik

// The real program's tray icon on the desktops it meets: a StatusNotifierItem host on the session bus,
// XEmbed trays at the top right and at the bottom, and no tray at all.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "app/tray_images.h"
#include "linux/sni_tray.h"
#include "status_notifier_watcher.h"
#include "support/desktop_session.h"
#include "support/session_bus.h"
#include "support/read_text.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using test::DesktopSession;
using test::XWindowInfo;

constexpr int kScreenWidth = 1920, kScreenHeight = 1080;
constexpr const char* kNoTrayWarning = "[zolvik/tray] no tray on this desktop shows the icon";

// The program's windows, told apart by size: the 320 px card, the onboarding window by its title, and
// the icon embedded in a tray.
std::optional<XWindowInfo> popover(DesktopSession& session) {
    for (const auto& w : session.windows_named("Zolvik"))
        if (w.width == 320 && w.viewable) return w;
    return std::nullopt;
}
std::optional<XWindowInfo> onboarding(DesktopSession& session) {
    for (const auto& w : session.windows_named("Welcome to Zolvik"))
        if (w.viewable) return w;
    return std::nullopt;
}
std::optional<XWindowInfo> embedded_icon(DesktopSession& session) {
    for (const auto& w : session.windows_named("Zolvik"))
        if (w.width > 8 && w.width < 100 && w.viewable) return w;
    return std::nullopt;
}

// A first start (not onboarded) opens onboarding; close it as a person would.
::testing::AssertionResult close_onboarding(DesktopSession& session) {
    if (!test::wait_for([&] { return onboarding(session).has_value(); }, 20s))
        return ::testing::AssertionFailure() << "no onboarding window";
    session.request_close(onboarding(session)->id);
    if (!test::wait_for([&] { return !onboarding(session); }, 10s))
        return ::testing::AssertionFailure() << "onboarding stayed open";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult inside_screen(const XWindowInfo& w) {
    if (w.x >= 0 && w.y >= 0 && w.x + w.width <= kScreenWidth && w.y + w.height <= kScreenHeight)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "card " << w.width << "x" << w.height << " at " << w.x << "," << w.y
                                         << " crosses the screen's edge";
}

class StatusNotifierTray : public ::testing::Test {
protected:
    void SetUp() override {
        // trayer runs too: a watcher on the bus must win over the XEmbed tray.
        session = DesktopSession::start();
        ASSERT_TRUE(session) << "no Xvfb or tray host";
        bus = test::SessionBus::start(session->home());
        ASSERT_TRUE(bus);
        watcher = test::StatusNotifierWatcher::start(bus->address(), true);
        ASSERT_TRUE(watcher);
        app = session->launch({ZOLVIK_BINARY_DIR "/src/zolvik"}, "app.log",
                              {{"ZOLVIK_SERVER", "http://127.0.0.1:9"}, {"DBUS_SESSION_BUS_ADDRESS", bus->address()}});
        ASSERT_TRUE(app);
        ASSERT_TRUE(test::wait_for([&] { return !watcher->items().empty(); }, 20s)) << log();
        item = watcher->items().front();
        ASSERT_TRUE(close_onboarding(*session)) << log();
    }

    std::string log() { return test::read_text(session->home() / "app.log"); }
    std::string text_property(const char* name) {
        GVariant* value = watcher->item_property(item, name);
        if (!value) return "<none>";
        std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr)
                                                                             : "<not a string>";
        g_variant_unref(value);
        return text;
    }
    bool activate(int x, int y) {
        GVariant* reply = watcher->call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                                        g_variant_new("(ii)", x, y));
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    }

    std::unique_ptr<DesktopSession> session;
    std::unique_ptr<test::SessionBus> bus;
    std::unique_ptr<test::StatusNotifierWatcher> watcher;
    std::unique_ptr<test::ChildProcess> app;
    std::string item;
};

TEST_F(StatusNotifierTray, TheItemShowsTitleAndImageAndActivateTogglesThePopoverAtThePoint) {
    EXPECT_EQ(text_property("Id"), "zolvik");
    EXPECT_EQ(text_property("Title"), "Zolvik");
    EXPECT_EQ(text_property("Status"), "Active");
    EXPECT_FALSE(embedded_icon(*session)) << "the XEmbed icon is not shown beside the item";

    // The idle image: a black disc in the middle of a transparent 36 x 36 square, each pixel A, R, G, B.
    GVariant* pixmaps = watcher->item_property(item, "IconPixmap");
    ASSERT_TRUE(pixmaps);
    ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
    gsize size = 0;
    const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &size, 1));
    EXPECT_EQ(width, 36);
    EXPECT_EQ(height, 36);
    ASSERT_EQ(size, 36u * 36u * 4u);
    const std::size_t middle = (18 * 36 + 18) * 4;
    EXPECT_EQ((std::array<int, 4>{argb[middle], argb[middle + 1], argb[middle + 2], argb[middle + 3]}),
              (std::array<int, 4>{255, 0, 0, 0}))
        << "the disc: opaque black, alpha first";
    EXPECT_EQ(argb[0], 0) << "the corner is transparent";
    g_variant_unref(bytes);
    g_variant_unref(pixmaps);

    EXPECT_FALSE(popover(*session)) << "the program starts with no card";
    ASSERT_TRUE(activate(1500, 10));
    ASSERT_TRUE(test::wait_for([&] { return popover(*session).has_value(); }, 15s)) << log();
    // Once loaded, the page sizes the card to its content: a signed-out card is shorter than the first size.
    ASSERT_TRUE(test::wait_for([&] { return popover(*session) && popover(*session)->height != 260; }, 15s))
        << "the card keeps the size it was built with; " << log();
    auto card = *popover(*session);
    EXPECT_EQ(card.x, 1500 - 160);
    EXPECT_EQ(card.y, 10 + 4);
    EXPECT_TRUE(inside_screen(card));

    ASSERT_TRUE(activate(1500, 10));
    EXPECT_TRUE(test::wait_for([&] { return !popover(*session); }, 10s)) << log();

    // A click on a panel at the bottom right: the card opens above the point, inside the screen, its
    // bottom edge 4 px above the point whatever height the page gives it.
    ASSERT_TRUE(activate(1915, 1075));
    ASSERT_TRUE(test::wait_for([&] { return popover(*session).has_value(); }, 15s)) << log();
    EXPECT_TRUE(test::wait_for(
        [&] {
            auto c = popover(*session);
            return c && c->y + c->height == 1075 - 4;
        },
        10s));
    card = *popover(*session);
    EXPECT_TRUE(inside_screen(card));
    EXPECT_EQ(card.x + card.width, kScreenWidth);
    EXPECT_LE(card.y + card.height, 1075 - 4);
    EXPECT_TRUE(app->running()) << log();
}

// Brightness of 0xRRGGBB on a 0 to 255 scale.
int luma(std::uint32_t rgb) {
    return (299 * int((rgb >> 16) & 0xff) + 587 * int((rgb >> 8) & 0xff) + 114 * int(rgb & 0xff)) / 1000;
}

// The share of the drawn square that stands out from the panel: at least half the brightness range away.
double standing_out(const std::vector<std::uint32_t>& drawn, std::uint32_t panel) {
    if (drawn.empty()) return 0;
    std::size_t count = 0;
    for (auto rgb : drawn) count += std::abs(luma(rgb) - luma(panel)) >= 128;
    return double(count) / double(drawn.size());
}

// A host draws the idle icon as it draws the panel's other status icons: in the panel's text colour,
// so it shows on a dark panel as well as on a light one.
TEST_F(StatusNotifierTray, TheIdleIconShowsOnDarkAndLightPanels) {
    const struct {
        const char* name;
        std::uint32_t text, panel;
    } panels[] = {{"a dark panel", 0xffffff, 0x000000},
                  {"a dark grey panel", 0xeff0f1, 0x31363b},
                  {"a light panel", 0x2e3436, 0xf6f5f4}};
    for (const auto& p : panels) {
        SCOPED_TRACE(p.name);
        for (int size : {16, 22, 32}) {
            auto drawn = watcher->drawn_icon(item, size, p.text, p.panel);
            ASSERT_EQ(drawn.size(), std::size_t(size * size)) << "the host finds no icon to draw";
            EXPECT_GE(standing_out(drawn, p.panel), 0.15) << "at " << size << " px, IconName \""
                                                          << text_property("IconName") << "\"";
        }
    }
}

// The item as the program switches it between phases: the recording image keeps its own colours (a
// pixmap, red disc), and the tinted idle icon comes back after. The item lives in this process, so its
// bus calls are answered while the test waits.
TEST(StatusNotifierImage, RecordingShowsThePixmapAndIdleTheTintedIcon) {
    auto folder = std::filesystem::temp_directory_path() / ("zolvik-tray-icons-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder / "icons");
    auto bus = test::SessionBus::start(folder);
    ASSERT_TRUE(bus);
    auto watcher = test::StatusNotifierWatcher::start(bus->address(), true);
    ASSERT_TRUE(watcher);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        bus->address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(connection);
    const std::string name = "zolvik-tray-symbolic";
    std::ofstream(folder / "icons" / (name + ".svg")) << tray_symbolic_svg();

    platform::TrayOptions options;
    options.id = "zolvik";
    options.tooltip = "Zolvik";
    options.png = tray_image_png(false);
    options.template_image = true;
    auto tray = platform::SniTray::create(connection, options, nullptr, platform::TrayIconFolder{folder / "icons", name});
    ASSERT_TRUE(tray) << tray.error();
    ASSERT_EQ(watcher->items().size(), 1u);
    const std::string item = watcher->items().front();

    // The host's questions are answered by this thread's main loop.
    auto as_host = [&](auto question) {
        auto answer = std::async(std::launch::async, question);
        while (answer.wait_for(5ms) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
        return answer.get();
    };
    auto drawn_on_dark = [&] { return as_host([&] { return watcher->drawn_icon(item, 22, 0xffffff, 0x000000); }); };
    auto red_share = [](const std::vector<std::uint32_t>& drawn) {
        std::size_t count = 0;
        for (auto rgb : drawn) count += ((rgb >> 16) & 0xff) > 200 && ((rgb >> 8) & 0xff) < 120 && (rgb & 0xff) < 110;
        return drawn.empty() ? 0.0 : double(count) / double(drawn.size());
    };

    const struct {
        const char* phase;
        bool busy;
        bool switched;
    } phases[] = {{"idle at start", false, false}, {"recording", true, true}, {"idle again", false, true}};
    for (const auto& p : phases) {
        SCOPED_TRACE(p.phase);
        if (p.switched) {
            // As the phase change does it: the image first, then whether it is a template.
            ASSERT_TRUE(tray.value()->set_image_png(tray_image_png(p.busy)));
            ASSERT_TRUE(tray.value()->set_template(!p.busy));
        }
        auto drawn = drawn_on_dark();
        ASSERT_EQ(drawn.size(), 22u * 22u);
        if (p.busy) {
            EXPECT_GE(red_share(drawn), 0.05) << "the red disc";
        } else {
            EXPECT_EQ(red_share(drawn), 0);
            EXPECT_GE(standing_out(drawn, 0x000000), 0.15);
        }
    }
    tray.value().reset();
    g_object_unref(connection);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

TEST_F(StatusNotifierTray, TheHostsMenuQuitsWithCodeZero) {
    GVariant* menu = watcher->item_property(item, "Menu");
    ASSERT_TRUE(menu);
    const std::string path = g_variant_get_string(menu, nullptr);
    g_variant_unref(menu);

    GVariant* layout = watcher->call(item, path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    ASSERT_TRUE(layout) << "no dbusmenu at " << path;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    ASSERT_EQ(g_variant_n_children(children), 1u);
    GVariant* boxed = g_variant_get_child_value(children, 0);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = -1;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, nullptr);
    const gchar* label = nullptr;
    ASSERT_TRUE(g_variant_lookup(props, "label", "&s", &label));
    EXPECT_STREQ(label, "Quit Zolvik");
    for (GVariant* v : {props, child, boxed, children, root, layout}) g_variant_unref(v);

    GVariant* done = watcher->call(item, path.c_str(), "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    ASSERT_TRUE(done);
    g_variant_unref(done);
    auto code = app->wait(15s);
    ASSERT_TRUE(code) << log();
    EXPECT_EQ(*code, 0) << log();
}

// A StatusNotifierItem host tells nothing about where the icon lies until the first click. The card the
// recording shortcut opens before then (signed out: a sign-in is needed) lies by the corner of the work
// area beside the panel: below a panel at the top, above one at the bottom, at the right end.
TEST(StatusNotifierPlacement, TheShortcutOpensTheCardByThePanelBeforeAnyClick) {
    const struct {
        const char* name;
        const char* edge;
        int area_y, area_height;
    } cases[] = {{"panel at the top", "top", 30, 1050}, {"panel at the bottom", "bottom", 0, 1050}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = DesktopSession::start({"--edge", c.edge, "--align", "right", "--widthtype", "pixel", "--width",
                                              "200", "--heighttype", "pixel", "--height", "30"});
        ASSERT_TRUE(session) << "no Xvfb or tray host";
        session->publish_work_area(0, c.area_y, kScreenWidth, c.area_height);
        auto bus = test::SessionBus::start(session->home());
        ASSERT_TRUE(bus);
        auto watcher = test::StatusNotifierWatcher::start(bus->address(), true);
        ASSERT_TRUE(watcher);
        auto app = session->launch({ZOLVIK_BINARY_DIR "/src/zolvik"}, "app.log",
                                   {{"ZOLVIK_SERVER", "http://127.0.0.1:9"}, {"DBUS_SESSION_BUS_ADDRESS", bus->address()}});
        ASSERT_TRUE(app);
        auto log = [&] { return test::read_text(session->home() / "app.log"); };
        ASSERT_TRUE(test::wait_for([&] { return !watcher->items().empty(); }, 20s)) << log();
        ASSERT_TRUE(close_onboarding(*session)) << log();

        session->xdotool("key alt+shift+r");
        ASSERT_TRUE(test::wait_for([&] { return popover(*session).has_value(); }, 15s)) << log();
        const int area_bottom = c.area_y + c.area_height;
        // The page sizes the card to its content once loaded; the card stays by the corner as it does.
        EXPECT_TRUE(test::wait_for(
            [&] {
                auto card = popover(*session);
                if (!card || card->x + card->width != kScreenWidth) return false;
                return c.area_y > 0 ? card->y == c.area_y + 4 : card->y + card->height == area_bottom - 4;
            },
            15s));
        auto card = *popover(*session);
        EXPECT_GE(card.y, c.area_y) << "card " << card.width << "x" << card.height << " at " << card.x << "," << card.y;
        EXPECT_LE(card.y + card.height, area_bottom) << "card " << card.width << "x" << card.height << " at " << card.x
                                                     << "," << card.y;
        EXPECT_TRUE(embedded_icon(*session) == std::nullopt) << "the item, not an XEmbed icon, shows the program";
    }
}

// No tray shows the icon: neither an XEmbed tray nor a StatusNotifierItem host. The program says so
// and opens the card at start as an ordinary window, which stays when another window takes the focus.
TEST(NoTrayHost, ThePopoverOpensAsAnOrdinaryWindow) {
    const struct {
        const char* name;
        bool watcher;  // a watcher that knows no host, as on a desktop whose panel has no tray
    } cases[] = {{"nothing on the desktop", false}, {"a watcher without a host", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = DesktopSession::start({});
        ASSERT_TRUE(session);
        auto bus = test::SessionBus::start(session->home());
        ASSERT_TRUE(bus);
        std::unique_ptr<test::StatusNotifierWatcher> watcher;
        if (c.watcher) ASSERT_TRUE(watcher = test::StatusNotifierWatcher::start(bus->address(), false));
        auto app = session->launch({ZOLVIK_BINARY_DIR "/src/zolvik"}, "app.log",
                                   {{"ZOLVIK_SERVER", "http://127.0.0.1:9"}, {"DBUS_SESSION_BUS_ADDRESS", bus->address()}});
        ASSERT_TRUE(app);
        auto log = [&] { return test::read_text(session->home() / "app.log"); };
        ASSERT_TRUE(test::wait_for([&] { return popover(*session).has_value(); }, 20s)) << log();
        EXPECT_NE(log().find(kNoTrayWarning), std::string::npos) << log();
        if (c.watcher) EXPECT_EQ(watcher->items().size(), 1u) << "the item registered all the same";

        ASSERT_TRUE(test::wait_for([&] { return onboarding(*session).has_value(); }, 20s)) << log();
        session->xdotool("windowfocus " + std::to_string(onboarding(*session)->id));
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(popover(*session)) << "the card stays when it loses the focus\n" << log();
        EXPECT_TRUE(app->running()) << log();
    }
}

// XEmbed trays where the icon sits at the screen's right edge, at the top and at the bottom: the card
// lies inside the screen, below the icon at the top and above it at the bottom.
TEST(TrayPlacement, ThePopoverLiesInsideTheScreen) {
    const struct {
        const char* name;
        const char* edge;
        bool above;
    } cases[] = {{"tray at the top right", "top", false}, {"tray at the bottom right", "bottom", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = DesktopSession::start({"--edge", c.edge, "--align", "right", "--widthtype", "pixel", "--width",
                                              "40", "--heighttype", "pixel", "--height", "30"});
        ASSERT_TRUE(session) << "no Xvfb or tray host";
        auto app = session->launch({ZOLVIK_BINARY_DIR "/src/zolvik"}, "app.log", {{"ZOLVIK_SERVER", "http://127.0.0.1:9"}});
        ASSERT_TRUE(app);
        auto log = [&] { return test::read_text(session->home() / "app.log"); };
        ASSERT_TRUE(test::wait_for([&] { return embedded_icon(*session).has_value(); }, 20s)) << log();
        ASSERT_TRUE(close_onboarding(*session)) << log();
        auto icon = *embedded_icon(*session);
        session->xdotool("mousemove " + std::to_string(icon.x + icon.width / 2) + " " +
                         std::to_string(icon.y + icon.height / 2) + " click 1");
        ASSERT_TRUE(test::wait_for([&] { return popover(*session).has_value(); }, 15s)) << log();
        auto card = *popover(*session);
        EXPECT_TRUE(inside_screen(card)) << "icon " << icon.width << "x" << icon.height << " at " << icon.x << ","
                                         << icon.y;
        if (c.above) EXPECT_EQ(card.y + card.height, icon.y - 4);
        else EXPECT_EQ(card.y, icon.y + icon.height + 4);
        EXPECT_EQ(log().find(kNoTrayWarning), std::string::npos) << "the tray showed the icon";
    }
}

}  // namespace
}  // namespace zolvik

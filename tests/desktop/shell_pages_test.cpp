// The GTK shell in a process of its own under a headless desktop: the page bridge and its policy with
// small test pages, and the tray image and island following the phase with the real pages. Each
// scenario runs in a child process (one GTK per process) inside a private D-Bus session.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "app/app_config.h"
#include "app/commands.h"
#include "state/controller.h"
#include "app/embedded_assets.h"
#include "app/indicators.h"
#include "app/setup.h"
#include "linux/embedded_pages.h"
#include "linux/gtk_page_window.h"
#include "linux/gtk_shell.h"
#include "linux/xdg_host_info.h"
#include "session/notices.h"
#include "session/selected_microphone.h"
#include "support/desktop_session.h"
#include "support/fake_platform/fake_audio_host.h"
#include "support/main_loop_pump.h"
#include "app/app_shell_windows.h"
#include "support/log_recorder.h"
#include "support/read_text.h"

// Last: its macros (None, Status) would clash with the headers above.
#include <X11/Xlib.h>

namespace zolvik {
namespace {

using namespace std::chrono_literals;

// Only the presence of the variable counts, not its value. Each ShellPagesChild test checks it and
// skips when it is missing, so a plain run of the binary executes those scenarios only through the
// ShellPages tests that relaunch it.
bool in_child() { return std::getenv("ZOLVIK_SHELL_CHILD") != nullptr; }

// Each GTK scenario needs a process of its own. This starts a headless desktop, launches this same
// binary with a filter that selects one ShellPagesChild test and with the child marker set, then
// judges the child only by its exit code and its log.
void run_child(const std::string& scenario, [[maybe_unused]] std::vector<std::string> xrandr = {}) {
    auto session = test::DesktopSession::start();
    ASSERT_TRUE(session) << "no Xvfb or tray host";
    // On Linux this link resolves to the running test binary, so the child runs exactly the build
    // under test.
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The scenario name must match a ShellPagesChild test name exactly. The child's whole output
    // lands in `<scenario>.log` under the session's home, which is read back below.
    auto child = session->launch({self, "--gtest_filter=ShellPagesChild." + scenario}, scenario + ".log",
                                 {{"ZOLVIK_SHELL_CHILD", "1"}});
    ASSERT_TRUE(child);
    // An empty result means the child was still running after 90 s. That deadline is also what
    // fails a scenario whose loop never returns.
    auto code = child->wait(90s);
    auto log = test::read_text(session->home() / (scenario + ".log"));
    ASSERT_TRUE(code) << "the scenario did not end\n" << log;
    EXPECT_EQ(*code, 0) << log;
    // Exit code 0 alone would also pass a filter that matched nothing, or a child that skipped its
    // test; both of those print "0 tests" here instead of "1 test".
    EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
    // A sanitized child lists the leak suppressions that matched in its own log; passed on, the list
    // reaches the run's log, where a suppression that starts to hide more is seen.
    if (auto used = log.find("Suppressions used:"); used != std::string::npos)
        std::cout << log.substr(used, log.find("\n---", used) - used) << std::endl;
}

// Each of these tests only delegates: the string names the ShellPagesChild scenario that runs in
// the relaunched child.
TEST(ShellPages, BridgeAndPolicy) { run_child("Bridge"); }
TEST(ShellPages, TrayAndIslandFollowThePhase) { run_child("Indicators"); }
TEST(ShellPages, ExitRequestsPassTheHandler) { run_child("ExitRules"); }
TEST(ShellPages, MenuOpensAtItsAnchorAndAnswersWhenItCannotOpen) { run_child("Menu"); }
TEST(ShellPages, BadCallsAreRefusedAndLogged) { run_child("BadCalls"); }
TEST(ShellPages, WhatOutlivesTheLoopFindsTheShellClosed) { run_child("Retired"); }

// ---- inside the child ----

using test::pump_for;
using test::pump_until;

// The shell as the program builds it (its page policy, version and service grants), serving `assets`.
platform::GtkShellOptions program_shell_options(platform::AssetLookup assets) {
    platform::GtkShellOptions options;
    options.assets = std::move(assets);
    // The policy is given no script hashes. The test pages' inline script therefore has nothing
    // that allows it, and Bridge expects it to be reported as blocked.
    options.content_security_policy = content_security_policy({});
    options.version = kAppVersion;
    // These are the program's own per-window grants for `shell:` services. Bridge shows the
    // popover is given the app version and the island is refused it.
    options.shell_command_allowed = shell_command_allowed;
    return options;
}

// The App stores addresses of the shell, host and window table, so those must outlive it. Every
// scenario declares its shell and host before calling this.
std::shared_ptr<App> make_app(platform::GtkShell& shell, platform::XdgHostInfo& host) {
    auto app = std::make_shared<App>();
    app->shell = &shell;
    // This stores the address of the program-wide window table, not a copy of it.
    app->windows = &app_shell_windows();
    app->host = &host;
    app->default_server = "https://zolvik.example";
    return app;
}

//! The controller registered with an application for a scenario's length. It holds the application in
//! turn, so the pair is let go of only once the registration ends.
class RegisteredController {
public:
    RegisteredController(std::shared_ptr<App> app, std::shared_ptr<Controller> controller) : app_(std::move(app)) {
        // The App takes the controller. Each scenario declares this object after its app and
        // controller, so it is destroyed first and ends the registration while both are still
        // alive.
        app_->register_controller(std::move(controller));
    }
    // Registering null drops the App's hold on the controller. Without this, the two would keep
    // each other alive past the scenario.
    ~RegisteredController() { app_->register_controller(nullptr); }
    // A copy would end the same registration twice, so copying is refused.
    RegisteredController(const RegisteredController&) = delete;
    RegisteredController& operator=(const RegisteredController&) = delete;

private:
    // This keeps the App alive at least until the destructor has made its call.
    std::shared_ptr<App> app_;
};

//! Opens the popover and the island, each on its own page, as the program's set-up does.
bool open_popover_and_island(platform::GtkShell& shell) {
    // Each window's page is `<label>.html`, which is why the scenarios' asset lookups answer
    // "/popover.html" and "/island.html". Both windows share the title "Zolvik", and Indicators
    // finds the island among the GTK top-levels by that title.
    for (std::string label : {"popover", "island"}) {
        platform::WindowOptions window;
        window.label = label;
        window.page = label + ".html";
        window.title = "Zolvik";
        window.inner_size = {320, 200};
        // The loop stops at the first failure: if the popover cannot be created, no island is
        // tried.
        if (!shell.create_window(window)) return false;
    }
    return true;
}

// This runs once in each window. It probes the snapshot, a missing key, the version service, an
// unknown command, a fetch to the loopback listener, whether the inline script ran, and the policy
// violations, then sends all of it as one test_report. It also installs the event hook, which
// turns each pushed event into a second report; Bridge waits for that one after publishing. "PORT"
// is filled in at run time.
const char* kCheckScript = R"JS(
const bridge = window.webkit.messageHandlers.zolvik;
const call = (cmd, args) => bridge.postMessage({ cmd, args });
const errorText = (e) => (e && e.message ? e.message : String(e));
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
window.__zolvik_event = (name, payload) => {
  call("test_report", { kind: "event", name, copied: payload.copied });
};
(async () => {
  const r = { kind: "checks" };
  r.snapshot = (await call("get_snapshot", {})).phase;
  try { await call("resize_popover", {}); r.missing = "accepted"; } catch (e) { r.missing = errorText(e); }
  try { r.version = await call("shell:app_version", {}); } catch (e) { r.version = "refused: " + errorText(e); }
  try { await call("no_such_command", {}); r.unknown = "accepted"; } catch (e) { r.unknown = errorText(e); }
  try { await fetch("http://127.0.0.1:PORT/"); r.fetch = "reached"; } catch (e) { r.fetch = "blocked"; }
  r.inline = window.__inline_ran === true ? "ran" : "blocked";
  r.violations = violations;
  await call("test_report", r);
})();
)JS";

// Both windows get this same page. The inline script sets a flag only if the policy lets it run,
// and the check script reads that flag back as "ran" or "blocked".
const char* kTestPage =
    "<!doctype html><html><head><meta charset=\"utf-8\">"
    "<script>window.__inline_ran = true;</script>"
    "<script type=\"module\" src=\"/check.js\"></script></head><body style=\"color: red\">page</body></html>";

TEST(ShellPagesChild, Bridge) {
    if (!in_child()) GTEST_SKIP() << "runs inside ShellPages.BridgeAndPolicy";
    // Without a usable display this returns false, which fails the scenario with an assertion
    // instead of aborting the child.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    // A loopback listener the page tries to reach.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname then
    // reads back which port that was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // With the socket non-blocking, the accept after the checks returns at once with -1 when no
    // page connected, instead of hanging.
    fcntl(listener, F_SETFL, O_NONBLOCK);
    std::string script = kCheckScript;
    script.replace(script.find("PORT"), 4, std::to_string(ntohs(address.sin_port)));

    // Only these three paths are served; any other request gets no asset.
    platform::GtkShell shell(program_shell_options([&](std::string_view path) -> std::optional<platform::PageAsset> {
        if (path == "/check.js") return platform::PageAsset{script, "text/javascript"};
        if (path == "/popover.html" || path == "/island.html") return platform::PageAsset{kTestPage, "text/html"};
        return std::nullopt;
    }));
    platform::XdgHostInfo host;
    auto app = make_app(shell, host);
    // The Snapshot is default-built, and both pages are expected to report its phase as "idle".
    auto ctl = Controller::create(app, Snapshot{}, std::nullopt, std::nullopt);
    RegisteredController registered(app, ctl);

    // Reports are keyed by window label and kept in arrival order: entry 0 holds the checks and
    // entry 1 the forwarded event.
    std::map<std::string, std::vector<Json>> reports;
    // test_report is answered here with JSON null, which resolves the page's awaited call. Every
    // other command goes through the program's own dispatcher, so the refusals checked below are
    // the program's.
    shell.set_command_handler([&](std::string_view label, std::string_view name, const Json& args) {
        if (name == "test_report") {
            reports[std::string(label)].push_back(args);
            return std::optional<Result<Json>>(Json(nullptr));
        }
        return dispatch_command(app, name, args);
    });

    ASSERT_TRUE(open_popover_and_island(shell));
    // The pages load and run their scripts only while the GTK loop is pumped; this waits up to 30
    // s for one report from each window.
    ASSERT_TRUE(pump_until([&] { return reports["popover"].size() == 1 && reports["island"].size() == 1; }, 30s));

    const auto& popover = reports["popover"][0];
    SCOPED_TRACE(popover.dump());
    EXPECT_EQ(popover["snapshot"], "idle");
    // The dispatcher's refusal names both the command and the missing key.
    EXPECT_EQ(popover["missing"], "command resize_popover missing required key height");
    EXPECT_EQ(popover["version"], "0.1.4");
    EXPECT_EQ(popover["unknown"], "command no_such_command not found");
    // Both the fetch and the inline script must be stopped by the policy. The connect-src
    // violation below shows the fetch was stopped by policy, not merely by a failed connection.
    EXPECT_EQ(popover["fetch"], "blocked");
    EXPECT_EQ(popover["inline"], "blocked");
    auto violations = popover["violations"].dump();
    EXPECT_NE(violations.find("connect-src"), std::string::npos);

    const auto& island = reports["island"][0];
    SCOPED_TRACE(island.dump());
    EXPECT_EQ(island["snapshot"], "idle");
    // The island lacks the grant for this service, so its call fails. The script prefixes the
    // failure with "refused: ".
    EXPECT_TRUE(island["version"].get<std::string>().starts_with("refused: ")) << island["version"];
    EXPECT_EQ(island["fetch"], "blocked");

    // On the non-blocking listener, a negative result means no connection was ever queued. A valid
    // descriptor would mean a page got past the policy.
    int accepted = accept(listener, nullptr, nullptr);
    EXPECT_LT(accepted, 0) << "a page reached the loopback listener";
    close(listener);

    // A published change reaches every page as "zolvik://state".
    ctl->publish([](Snapshot& s) { s.copied = true; });
    // The publish is delivered to each page's event hook, which sends it back as the window's
    // second report.
    ASSERT_TRUE(pump_until([&] { return reports["popover"].size() == 2 && reports["island"].size() == 2; }, 10s));
    for (const auto& label : {"popover", "island"}) {
        EXPECT_EQ(reports[label][1]["name"], "zolvik://state") << label;
        EXPECT_EQ(reports[label][1]["copied"], true) << label;
    }
}

// This reads one pixel of the root window, which is what the X server actually shows, including
// the tray host's drawing of the icon. The 1 × 1 pixbuf's first three bytes are red, green and
// blue; the pixbuf is released once they are copied.
std::optional<std::array<int, 3>> root_pixel(int x, int y) {
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
    if (!pixbuf) return std::nullopt;
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf);
    std::array<int, 3> rgb{p[0], p[1], p[2]};
    g_object_unref(pixbuf);
    return rgb;
}

bool reddish(const std::optional<std::array<int, 3>>& rgb) {
    // The limits are strict. (230, 60, 50) counts as reddish; (200, 60, 50) and white do not; a
    // pixel that could not be read never counts.
    return rgb && (*rgb)[0] > 200 && (*rgb)[1] < 140 && (*rgb)[2] < 120;
}

TEST(ShellPagesChild, Indicators) {
    if (!in_child()) GTEST_SKIP() << "runs inside ShellPages.TrayAndIslandFollowThePhase";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // This scenario runs the real embedded page build, not test pages.
    platform::GtkShell shell(platform::embedded_shell_options());
    platform::XdgHostInfo host;
    auto app = make_app(shell, host);
    shell.set_command_handler(
        [&](std::string_view, std::string_view name, const Json& args) { return dispatch_command(app, name, args); });
    // The program's set-up runs against the same unserved loopback address the shell tests use.
    ASSERT_TRUE(setup(app, std::string("http://127.0.0.1:9")));
    auto ctl = app->controller();
    ASSERT_TRUE(ctl);
    // Set-up registered it; ending the registration with the scenario lets the pair go.
    RegisteredController registered(app, ctl);

    auto tray = shell.tray("zolvik");
    ASSERT_TRUE(tray);
    // The tray icon starts at 1 × 1, so a width above 8 means the tray host has placed it. The
    // half-second that follows gives the host time to draw it.
    ASSERT_TRUE(pump_until([&] { return tray->rect() && tray->rect()->rect.width > 8; }, 20s));
    pump_for(500ms);
    auto icon = tray->rect()->rect;
    // For example, an icon at (1880, 4) that is 24 × 24 gives a sampled centre of (1892, 16).
    int cx = int(icon.x + icon.width / 2), cy = int(icon.y + icon.height / 2);
    auto idle_centre = root_pixel(cx, cy);
    EXPECT_FALSE(reddish(idle_centre));

    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    // The pointer is moved to a fixed spot, (300, 500), so it starts in the same place on every
    // run; the short pump lets the move take effect.
    gdk_device_warp(gdk_seat_get_pointer(seat), gdk_screen_get_default(), 300, 500);
    pump_for(100ms);

    // A Countdown phase must bring up the island window.
    ctl->publish([](Snapshot& s) { s.phase = static_cast<std::uint8_t>(Phase::Countdown); });
    ASSERT_TRUE(pump_until(
        [&] {
            auto island = shell.window("island");
            // The window lookup is null while no island exists, and the visibility query can
            // itself fail; only a successful true counts as shown.
            auto visible = island ? island->is_visible() : Result<bool>(false);
            return visible && visible.value();
        },
        10s));
    pump_for(500ms);
    auto island = shell.window("island");
    // Bottom centre of the 1920 x 1080 screen, 70 points up (nothing reserves space at its edges here).
    // The page may already have resized it; a resize keeps the centre and the bottom edge.
    auto frame = island->frame();
    // 960 is half of the 1920-pixel width. A 300-wide island therefore sits at x 810.
    EXPECT_EQ(frame.x + frame.width / 2, 960);
    // This frame measures y from the bottom of the screen, which is why it equals the 70-point
    // offset directly.
    EXPECT_EQ(frame.y, 70);
    // An odd width cannot be centred on a whole pixel: 301 wide would need x to be 809.5.
    EXPECT_EQ(static_cast<int>(frame.width) % 2, 0);
    // Where the X server really shows it (top-left origin).
    int x = -1, y = -1;
    // The loop keeps the last visible window titled "Zolvik". If none is found, x and y stay at -1
    // and both expectations below fail.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next) {
        auto* w = GTK_WINDOW(l->data);
        const char* title = gtk_window_get_title(w);
        if (gtk_widget_get_visible(GTK_WIDGET(w)) && title && std::string_view(title) == "Zolvik")
            gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w)), &x, &y);
    }
    // Only the list is freed; GTK keeps owning the windows in it.
    g_list_free(toplevels);
    EXPECT_EQ(x, frame.x);
    // The X origin is at the top left, so a 40-high island 70 up from the bottom sits at y 1080 −
    // 70 − 40 = 970.
    EXPECT_EQ(y, 1080 - 70 - frame.height);
    // The tray host draws the new image in its own time.
    EXPECT_TRUE(pump_until([&] { return reddish(root_pixel(cx, cy)); }, 20s)) << "the busy image shows its red disc";

    ctl->publish([](Snapshot& s) { s.phase = static_cast<std::uint8_t>(Phase::Idle); });
    // At Idle the island window is removed entirely, not merely hidden.
    ASSERT_TRUE(pump_until([&] { return !shell.window("island"); }, 10s));
    EXPECT_TRUE(pump_until([&] { return !reddish(root_pixel(cx, cy)); }, 20s)) << "the idle image is back";

    // Phases change on the runtime's threads while the main thread keeps drawing the icon; a change made
    // straight from such a thread once aborted the program inside cairo.
    std::atomic<bool> flipped{false};
    // The phase changes come from a thread other than the main one. Meanwhile the main thread
    // iterates the GLib context without blocking (FALSE), so queued changes run while the flipper
    // goes; the wait is capped at 30 s.
    std::thread flipper([&] {
        for (int i = 0; i < 2000; ++i) set_tray_phase(*app, i % 2 == 0);
        // The loop alternates busy and idle, starting with busy at i = 0, so the last change it
        // asks for (i = 1999) is idle. This extra call makes busy the final request.
        set_tray_phase(*app, true);
        flipped = true;
    });
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!flipped.load() && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
    flipper.join();
    // Still false here means the flipper did not finish its 2000 changes within the 30 s.
    EXPECT_TRUE(flipped.load());
    // Once every queued change has run the busy image shows, and stays.
    EXPECT_TRUE(pump_until([&] { return reddish(root_pixel(cx, cy)); }, 20s));
    pump_for(500ms);
    // Red half a second later shows that the final request wins over earlier queued ones that had
    // not yet run.
    EXPECT_TRUE(reddish(root_pixel(cx, cy))) << "the last image asked for is the one shown";
}

TEST(ShellPagesChild, ExitRules) {
    if (!in_child()) GTEST_SKIP() << "runs inside ShellPages.ExitRequestsPassTheHandler";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // This shell has no assets and no command handler; only the exit path is exercised.
    platform::GtkShellOptions options;
    options.version = kAppVersion;
    platform::GtkShell shell(options);
    std::vector<std::optional<int>> requests;
    // Refuses everything but the restart code, as a program in the middle of a recording would.
    shell.set_exit_request_handler([&](std::optional<int> code) {
        requests.push_back(code);
        // Every request is recorded, but only the restart code is let through.
        return code == platform::GtkShell::kRestartCode;
    });
    // Asked before the loop runs, this request (code 0) is refused, so the loop must not end on
    // it.
    shell.exit(0);
    // The restart is queued to run inside the loop. Its request carries the restart code, which
    // the expectations below show to be 0x7fffffff, and the handler lets it through.
    shell.run_on_main([&] { shell.restart(); });
    // A loop that never ends fails through the parent's deadline.
    int code = shell.run_loop();
    // The loop returns the code of the request that was allowed, not the refused 0.
    EXPECT_EQ(code, 0x7fffffff);
    EXPECT_TRUE(shell.restart_requested());
    // Exactly two requests in order: the refused exit, then the restart.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], 0);
    EXPECT_EQ(requests[1], 0x7fffffff);
}

// The window GTK shows a popped-up menu in; null while none is shown.
GtkWidget* shown_menu() {
    // A popped-up menu lives in a mapped popup window whose child is a GtkMenu. If several match,
    // the last one in the list is returned.
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* item = toplevels; item; item = item->next) {
        auto* window = GTK_WIDGET(item->data);
        if (gtk_window_get_window_type(GTK_WINDOW(window)) == GTK_WINDOW_POPUP && gtk_widget_get_mapped(window) &&
            GTK_IS_MENU(gtk_bin_get_child(GTK_BIN(window))))
            found = window;
    }
    g_list_free(toplevels);
    return found;
}

TEST(ShellPagesChild, Menu) {
    if (!in_child()) GTEST_SKIP() << "runs inside ShellPages.MenuOpensAtItsAnchorAndAnswersWhenItCannotOpen";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    platform::GtkShellOptions options;
    options.assets = [](std::string_view) {
        return std::optional<platform::PageAsset>(platform::PageAsset{"<!doctype html><body>menu</body>", "text/html"});
    };
    options.version = kAppVersion;
    options.shell_command_allowed = shell_command_allowed;
    platform::GtkShell shell(options);
    platform::WindowOptions popover;
    popover.label = "popover";
    popover.page = "popover.html";
    popover.title = "Zolvik";
    popover.inner_size = {320, 200};
    // Without decorations there is no frame offset, so the page's GDK window origin is expected to
    // reach exactly the position set below.
    popover.decorations = false;
    auto created = shell.create_window(popover);
    ASSERT_TRUE(created);
    auto window = created.value();
    ASSERT_TRUE(window->set_physical_position(300, 120));
    // The shell's window is a GtkPageWindow here, which gives access to its GTK widget and so to
    // its on-screen origin.
    GtkWidget* widget = std::dynamic_pointer_cast<platform::GtkPageWindow>(window)->widget();
    auto origin = [&] {
        int x = 0, y = 0;
        gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
        return std::pair{x, y};
    };
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(widget) && origin() == std::pair{300, 120}; }, 10s));

    std::optional<Result<std::string>> answer;
    // This sends the raw call as if the popover page had posted it: two items, the first disabled,
    // anchored at (254, 36) within the window. The reply arrives through the callback, and the
    // previous one is cleared first.
    auto pop_up = [&] {
        answer.reset();
        shell.handle_page_call("popover",
                               R"({"cmd":"shell:menu_popup","args":{"items":[{"id":"about","text":"Zolvik","enabled":false},)"
                               R"({"id":"quit","text":"Quit Zolvik"}],"at":{"x":254,"y":36}}})",
                               [&](Result<std::string> reply) { answer = std::move(reply); });
    };

    pop_up();
    ASSERT_TRUE(pump_until([] { return shown_menu() != nullptr; }, 5s));
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(shown_menu()), &x, &y);
    // The anchor is relative to the window: 300 + 254 = 554 and 120 + 36 = 156.
    EXPECT_EQ(x, 300 + 254);
    EXPECT_EQ(y, 120 + 36);
    pump_for(200ms);
    // The reply is held back while the menu stays open.
    EXPECT_FALSE(answer) << "an open menu answers once it closes";
    // Cancelling closes the menu without choosing an item, and the reply "null" stands for that.
    gtk_menu_shell_cancel(GTK_MENU_SHELL(gtk_bin_get_child(GTK_BIN(shown_menu()))));
    ASSERT_TRUE(pump_until([&] { return answer.has_value(); }, 5s));
    ASSERT_TRUE(answer->ok());
    EXPECT_EQ(answer->value(), "null");

    // Another client holds the pointer, so GTK cannot grab it and never shows the menu.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_TRUE(other);
    ASSERT_EQ(XGrabPointer(other, DefaultRootWindow(other), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                           None, CurrentTime),
              GrabSuccess);
    // The sync makes sure the grab is in effect on the server before the menu is asked for.
    XSync(other, False);
    pop_up();
    // Even a menu that never opens must answer, with the same "null" as a cancelled one.
    EXPECT_TRUE(pump_until([&] { return answer.has_value(); }, 5s)) << "a menu that could not open never answered";
    if (answer) EXPECT_EQ(answer->value(), "null");
    EXPECT_FALSE(shown_menu());
    // Releasing the grab and closing the connection let the third pop-up take the pointer again.
    XUngrabPointer(other, CurrentTime);
    XCloseDisplay(other);

    // With the pointer free again the menu opens as before.
    pop_up();
    EXPECT_TRUE(pump_until([] { return shown_menu() != nullptr; }, 5s));
}

// A page call with something wrong in it, the window that sends it, and what the refusal must name.
struct BadCall {
    // `label` is the window the call is posted from. `message` must parse as JSON, since BadCalls
    // parses it. `names` is a substring the refusal's text must contain.
    std::string label;
    std::string message;
    std::string names;
};

std::vector<BadCall> bad_calls() {
    // This keeps one valid item list so the cases below can vary only the "at" argument.
    const std::string menu = R"("items":[{"id":"quit","text":"Quit"}])";
    // One field may fail in several ways: "at.y" is expected both when y is missing and when it is
    // 1e12, which is out of range.
    std::vector<BadCall> calls = {
        // The shell's own services.
        {"popover", R"({"cmd":"shell:menu_popup","args":{"items":[{"id":"q","text":"Quit","enabled":"yes"}],"at":{"x":4,"y":4}}})",
         "items[0].enabled"},
        {"popover", R"({"cmd":"shell:menu_popup","args":{"items":[{"id":"q","text":5}]}})", "items[0].text"},
        {"popover", R"({"cmd":"shell:menu_popup","args":{"items":[{"separator":"yes"}]}})", "items[0].separator"},
        {"popover", R"({"cmd":"shell:menu_popup","args":{"items":[{"id":"q","text":"Quit"},{"text":"About"}]}})",
         "items[1].id"},
        {"popover", R"({"cmd":"shell:menu_popup","args":{"items":[7]}})", "items[0]"},
        {"popover", R"({"cmd":"shell:menu_popup","args":{"items":"quit"}})", "`items`"},
        {"popover", R"({"cmd":"shell:menu_popup","args":{"at":{"x":4,"y":4}}})", "key items"},
        {"popover", R"({"cmd":"shell:menu_popup","args":{)" + menu + R"(,"at":{"x":"4","y":4}}})", "at.x"},
        {"popover", R"({"cmd":"shell:menu_popup","args":{)" + menu + R"(,"at":{"x":4}}})", "at.y"},
        {"popover", R"({"cmd":"shell:menu_popup","args":{)" + menu + R"(,"at":{"x":4,"y":1e12}}})", "at.y"},
        {"popover", R"({"cmd":"shell:menu_popup","args":{)" + menu + R"(,"at":[4,4]}})", "`at`"},
        {"popover", R"({"cmd":"shell:menu_popup","args":7})", "an object"},
        {"popover", R"({"cmd":"shell:app_version","args":"x"})", "an object"},
        {"island", R"({"cmd":"shell:draw_motion","args":{}})", "shapes"},
        {"island", R"({"cmd":"shell:draw_motion","args":{"shapes":"dot"}})", "shapes"},
        {"island", R"({"cmd":"shell:draw_motion","args":{"shapes":[{"x":1,"y":1,"width":1e9,"height":8,"radius":4,"top":"#ffffff","bottom":"#ffffff"}]}})",
         "width"},
        {"island", R"({"cmd":"shell:start_dragging","args":[1]})", "an object"},
        {"popover", R"({"cmd":"shell:no_such_service","args":{}})", "shell:no_such_service"},
        // Calls that are not calls.
        {"popover", R"({"cmd":5,"args":{}})", "command name"},
        {"popover", R"({"args":{}})", "command name"},
        {"popover", R"("quit")", "command name"},
        // Whatever a handler throws becomes the call's failure.
        {"popover", R"({"cmd":"test_throws","args":{}})", "thrown by a handler"},
        // The commands' arguments: missing, of the wrong kind, out of range.
        {"popover", R"({"cmd":"open_link","args":{}})", "url"},
        {"popover", R"({"cmd":"open_link","args":{"url":5}})", "url"},
        {"popover", R"({"cmd":"select_mic","args":{"name":5}})", "name"},
        {"popover", R"({"cmd":"set_hotkey","args":{"on":"true"}})", "on"},
        {"popover", R"({"cmd":"post_signal","args":{"kind":"cut","tMs":-1,"tEndMs":0,"payload":{}}})", "tMs"},
        {"popover", R"({"cmd":"post_signal","args":{"kind":"cut","tMs":1.5,"tEndMs":2,"payload":{}}})", "tMs"},
        {"popover", R"({"cmd":"post_signal","args":{"kind":"cut","tMs":1,"tEndMs":1e20,"payload":{}}})", "tEndMs"},
        {"popover", R"({"cmd":"post_signal","args":{"kind":"cut","tMs":1,"tEndMs":2}})", "payload"},
        {"popover", R"({"cmd":"post_pointer","args":{}})", "samples"},
        {"popover", R"({"cmd":"resize_island","args":{"width":"300","height":40}})", "width"},
        {"popover", R"({"cmd":"resize_island","args":{"width":300}})", "height"},
        {"popover", R"({"cmd":"capture_frame","args":{"atMs":-5,"live":true,"reason":"scene"}})", "atMs"},
        {"popover", R"({"cmd":"capture_frame","args":{"atMs":5,"live":1,"reason":"scene"}})", "live"},
        {"popover", R"({"cmd":"resize_popover","args":{"height":"tall"}})", "height"},
        {"popover", R"({"cmd":"set_mic_preview","args":{"on":1}})", "on"},
        {"popover", R"({"cmd":"set_open_at_login","args":{"on":null}})", "on"},
        {"popover", R"({"cmd":"popover_menu_open","args":{"open":"yes"}})", "open"},
    };
    // Arguments that are no object at all, for every command.
    for (const auto& spec : command_table())
        calls.push_back({"popover", R"({"cmd":")" + std::string(spec.name) + R"(","args":7})", "an object"});
    // The list ends with one `args: 7` case for each entry in the command table, so it grows with
    // the table.
    return calls;
}

// Posts each of its window's calls in turn, then shows that the bridge still answers.
const char* kBadCallsScript = R"JS(
const bridge = window.webkit.messageHandlers.zolvik;
const label = location.pathname.slice(1, -5);
const errorText = (e) => (e && e.message ? e.message : String(e));
(async () => {
  const results = [];
  for (const [index, c] of CASES.entries()) {
    if (c.label !== label) continue;
    try { results.push({ index, accepted: await bridge.postMessage(c.message) }); }
    catch (e) { results.push({ index, error: errorText(e) }); }
  }
  const phase = (await bridge.postMessage({ cmd: "get_snapshot", args: {} })).phase;
  await bridge.postMessage({ cmd: "test_report", args: { results, phase } });
})();
)JS";

TEST(ShellPagesChild, BadCalls) {
    if (!in_child()) GTEST_SKIP() << "runs inside ShellPages.BadCallsAreRefusedAndLogged";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // The recorder is declared before the shell, so it captures every refusal warning the shell
    // writes during the scenario.
    testing::LogRecorder logs;
    const auto calls = bad_calls();
    Json cases = Json::array();
    // Each message is parsed, so the page posts the exact JSON value; the case "quit", for
    // example, is sent as a bare string.
    for (const auto& call : calls) cases.push_back({{"label", call.label}, {"message", Json::parse(call.message)}});
    std::string script = kBadCallsScript;
    // The five characters "CASES" become the JSON array. Each page takes its label from its path:
    // "/island.html" sliced from 1 to -5 gives "island", so each window sends only its own cases.
    script.replace(script.find("CASES"), 5, cases.dump());

    platform::GtkShell shell(program_shell_options([&](std::string_view path) -> std::optional<platform::PageAsset> {
        if (path == "/calls.js") return platform::PageAsset{script, "text/javascript"};
        if (path == "/popover.html" || path == "/island.html")
            return platform::PageAsset{"<!doctype html><script type=\"module\" src=\"/calls.js\"></script>", "text/html"};
        return std::nullopt;
    }));
    platform::XdgHostInfo host;
    auto app = make_app(shell, host);
    // A registered controller lets get_snapshot answer after the bad calls.
    RegisteredController registered(app, Controller::create(app, Snapshot{}, std::nullopt, std::nullopt));
    std::map<std::string, Json> reports;
    shell.set_command_handler([&](std::string_view label, std::string_view name, const Json& args) {
        if (name == "test_report") {
            reports[std::string(label)] = args;
            return std::optional<Result<Json>>(Json(nullptr));
        }
        // This command exists only to show that an exception escaping a handler becomes the call's
        // failure.
        if (name == "test_throws") throw std::runtime_error("thrown by a handler");
        return dispatch_command(app, name, args);
    });
    ASSERT_TRUE(open_popover_and_island(shell));
    // Each window stores a single report under its label, so two entries mean both windows are
    // done.
    ASSERT_TRUE(pump_until([&] { return reports.size() == 2; }, 60s));

    for (const std::string label : {"popover", "island"}) {
        SCOPED_TRACE(label);
        const auto& report = reports[label];
        EXPECT_EQ(report["phase"], "idle") << "the bridge answers after the bad calls";
        // The refusals logged for this window, in the order its calls went out.
        std::vector<std::string> refusals;
        // The script awaits each call before sending the next, so the warnings appear in the same
        // order as this window's results.
        for (const auto& line : logs.lines())
            if (line.find("warn") != std::string::npos && line.find("the " + label + " window's call") != std::string::npos)
                refusals.push_back(line);
        // The n-th result must be a refusal naming its case's `names` and must match the n-th
        // warning. When "cmd" is a string, the warning must also name the command; cases like
        // {"cmd":5} or "quit" skip that check.
        std::size_t sent = 0;
        for (const auto& result : report["results"]) {
            const auto& call = calls.at(result["index"].get<std::size_t>());
            SCOPED_TRACE(call.message);
            ASSERT_TRUE(result.contains("error")) << "accepted with " << result.dump();
            EXPECT_NE(result["error"].get<std::string>().find(call.names), std::string::npos) << result["error"];
            ASSERT_LT(sent, refusals.size()) << "no warning for this call";
            EXPECT_NE(refusals[sent].find(result["error"].get<std::string>()), std::string::npos) << refusals[sent];
            const auto message = Json::parse(call.message);
            if (message.is_object() && message.contains("cmd") && message["cmd"].is_string())
                EXPECT_NE(refusals[sent].find(message["cmd"].get<std::string>()), std::string::npos) << refusals[sent];
            ++sent;
        }
        // Every case for this window produced a result, with exactly one warning each and no extra
        // warnings.
        EXPECT_EQ(sent, std::size_t(std::count_if(calls.begin(), calls.end(), [&](const BadCall& c) { return c.label == label; })));
        EXPECT_EQ(refusals.size(), sent);
    }
    // Each menu case is refused before any menu is shown.
    EXPECT_FALSE(shown_menu()) << "a refused menu never opens";
}

// The program's end as its entry runs it: the loop returns and the shell is retired while the popover's
// level preview still plays and a notice's clear is still pending. Both reach the shell afterwards; under
// AddressSanitizer a shell freed under them is reported and ends this child.
TEST(ShellPagesChild, Retired) {
    if (!in_child()) GTEST_SKIP() << "runs inside ShellPages.WhatOutlivesTheLoopFindsTheShellClosed";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    platform::GtkShellOptions options;
    options.assets = [](std::string_view) {
        return std::optional<platform::PageAsset>(platform::PageAsset{"<!doctype html><body>page</body>", "text/html"});
    };
    options.version = kAppVersion;
    // The shell is on the heap so it can be handed over to retire_shell after the loop ends.
    auto shell = std::make_unique<platform::GtkShell>(options);
    platform::XdgHostInfo host;
    testing::FakeAudioHost audio;
    // A fake 48 kHz mono float device, which open_selected_microphone finds below.
    audio.add_device("Desk Mic", platform::InputConfig{48000, 1, platform::SampleFormat::F32});
    auto app = make_app(*shell, host);
    app->audio = &audio;
    auto ctl = Controller::create(app, Snapshot{}, std::nullopt, std::nullopt);
    RegisteredController registered(app, ctl);

    platform::WindowOptions popover;
    popover.label = "popover";
    popover.page = "popover.html";
    popover.title = "Zolvik";
    popover.inner_size = {320, 200};
    ASSERT_TRUE(shell->create_window(popover));
    // The preview flag is stored before the microphone opens, so the tone played below feeds the
    // preview.
    ctl->mic_preview.store(1);
    auto microphone = open_selected_microphone(*ctl);
    ASSERT_TRUE(microphone) << microphone.error();
    // The exchange returns the previous microphone. Swapping in null at the end hands this one
    // back for closing.
    ctl->exchange_microphone(microphone.value());
    // 480 samples at 48 kHz make 10 ms of audio, matching the thread's 10 ms sleep, so the fake
    // device is fed at about real-time speed.
    const std::vector<float> tone(480, 0.5f);
    std::atomic<bool> playing{true};
    std::thread speaker([&] {
        while (playing.load()) {
            audio.play(tone);
            std::this_thread::sleep_for(10ms);
        }
    });
    // After the 200 ms pump, about 400 ms of this notice's 600 ms remain, so its clear falls after
    // the loop has ended and the shell is retired.
    show_notice(ctl, "Already recording", 600ms);
    pump_for(200ms);

    // This shell has no exit request handler, so the exit is taken and the loop returns 0.
    shell->exit(0);
    EXPECT_EQ(shell->run_loop(), 0);
    platform::retire_shell(std::move(shell));
    // 1.5 s covers the notice's remaining time and many preview frames arriving at the retired
    // shell.
    std::this_thread::sleep_for(1500ms);
    playing.store(false);
    speaker.join();
    EXPECT_FALSE(ctl->snapshot_locked().notice) << "the notice's clear ran after the shell was retired";
    // The microphone is closed only after the speaker thread has stopped playing into it.
    close_microphone(ctl->exchange_microphone(nullptr));
}

TEST(EmbeddedAssets, TableHoldsTheExactPageBuild) {
    const std::filesystem::path dist = ZOLVIK_BINARY_DIR "/web-dist";
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
        // Hidden files in the page build are not expected to be embedded.
        if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
        ++files;
        // The key is the path relative to the build folder with forward slashes, so "a/b.js"
        // becomes "/a/b.js".
        auto key = "/" + std::filesystem::relative(entry.path(), dist).generic_string();
        const auto* asset = find_embedded_asset(key);
        ASSERT_TRUE(asset) << key;
        auto body = platform::decompress_asset(*asset);
        ASSERT_TRUE(body) << key;
        EXPECT_EQ(body.value(), test::read_text(entry.path())) << key;
        // Every embedded body must be smaller compressed than its served size.
        EXPECT_LT(asset->compressed.size(), asset->served_size) << key;
    }
    // An equal count means no embedded entry exists without a file in the build.
    EXPECT_EQ(files, embedded_assets().size());
    for (const char* page : {"/popover.html", "/island.html", "/onboarding.html"}) EXPECT_TRUE(find_embedded_asset(page));

    // This time the policy is built with the embedded script hashes, unlike the test pages'
    // policy.
    auto policy = content_security_policy(embedded_script_hashes());
    std::size_t scripts = 0;
    for (const auto& asset : embedded_assets()) {
        if (!asset.path.ends_with(".js")) continue;
        ++scripts;
        auto body = platform::decompress_asset(asset).value();
        unsigned char digest[32];
        GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
        g_checksum_update(sum, reinterpret_cast<const guchar*>(body.data()), static_cast<gssize>(body.size()));
        gsize size = sizeof digest;
        g_checksum_get_digest(sum, digest, &size);
        g_checksum_free(sum);
        gchar* encoded = g_base64_encode(digest, size);
        std::string source = std::string("'sha256-") + encoded + "'";
        g_free(encoded);
        // A 32-byte digest encodes to 44 base64 characters, and adding "'sha256-" (8) and the
        // closing quote (1) gives 53.
        EXPECT_EQ(source.size(), 53u);
        EXPECT_NE(policy.find(source), std::string::npos) << asset.path;
    }
    // There is exactly one hash for each embedded script.
    EXPECT_EQ(scripts, embedded_script_hashes().size());

    // A damaged stream is refused rather than served.
    const auto& first = embedded_assets().front();
    std::vector<std::uint8_t> damaged(first.compressed.begin(), first.compressed.end());
    // Cutting the first asset's stream in half must make decompression fail instead of yielding a
    // partial body.
    damaged.resize(damaged.size() / 2);
    EXPECT_FALSE(platform::decompress_asset({first.path, damaged, first.served_size}));
}

}  // namespace
}  // namespace zolvik

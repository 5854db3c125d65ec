// The popover's microphone list chosen with the mouse: the real card and page in a GTK shell of their
// own under a headless desktop with two microphones, clicked with xdotool as a person would.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <thread>

#include "app/app_shell_windows.h"
#include "app/commands.h"
#include "app/popover.h"
#include "app/setup.h"
#include "linux/embedded_pages.h"
#include "linux/gtk_page_window.h"
#include "linux/gtk_shell.h"
#include "linux/pulse_audio_host.h"
#include "linux/xdg_host_info.h"
#include "state/controller.h"
#include "support/desktop_session.h"
#include "support/headless_pulse.h"
#include "support/main_loop_pump.h"
#include "support/read_text.h"

#include <gdk/gdkx.h>

namespace zolvik {
namespace {

using namespace std::chrono_literals;

// Used as the second pipe source's name and description, as the option value the page script looks
// for, and as the value the controller must end up with.
constexpr const char* kChosen = "Second_Microphone";

// The same binary plays both roles: the parent relaunches itself with this variable set and a
// filter for PopoverSelectChild, and each test skips itself in the other role.
bool in_child() { return std::getenv("ZOLVIK_POPOVER_CHILD") != nullptr; }

// Requires a zero exit code and also a passed test in the child's log, so a child whose scenario
// did not actually pass still fails this test.
TEST(PopoverSelect, TheSecondMicrophoneIsChosenWithTheMouseAndTheCardStays) {
    if (in_child()) GTEST_SKIP() << "the parent of the scenario";
    auto session = test::DesktopSession::start();
    ASSERT_TRUE(session) << "no Xvfb or tray host";
    // /proc/self/exe gives the path of this test binary, so the child runs the very same tests.
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto child = session->launch({self, "--gtest_filter=PopoverSelectChild.*"}, "child.log",
                                 {{"ZOLVIK_POPOVER_CHILD", "1"}});
    ASSERT_TRUE(child);
    auto code = child->wait(120s);
    auto log = test::read_text(session->home() / "child.log");
    ASSERT_TRUE(code) << "the scenario did not end\n" << log;
    EXPECT_EQ(*code, 0) << log;
    EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
}

// ---- inside the child ----

// A window question that failed counts as the answer the check does not want.
bool answered_true(Result<bool> answer) { return answer && answer.value(); }
// An error Result makes both helpers false, so a failed query never satisfies either wait.
bool answered_false(Result<bool> answer) { return answer && !answer.value(); }

using test::pump_for;
using test::pump_until;

// xdotool runs beside the main loop, which must go on answering the X server while it clicks.
void xdotool(const std::string& arguments) {
    // done is atomic because the worker thread sets it while the main loop reads it; join still
    // waits for the command to return even after the 20 s pump timeout.
    std::atomic<bool> done{false};
    std::thread run([&] {
        (void)std::system(("xdotool " + arguments).c_str());
        done = true;
    });
    pump_until([&] { return done.load(); }, 20s);
    run.join();
}

// What a script in the page answers, as text; empty when it failed.
std::string page_answer(WebKitWebView* view, const std::string& script) {
    struct Answer {
        bool done = false;
        std::string text;
    } answer;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Answer*>(data);
            // A null result from the finish call leaves the text empty, but done is still set so
            // that the wait ends.
            if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
                char* text = jsc_value_to_string(value);
                out->text = text ? text : "";
                g_free(text);
                g_object_unref(value);
            }
            out->done = true;
        },
        &answer);
    pump_until([&] { return answer.done; }, 10s);
    return answer.text;
}

// The list WebKit pops up for a <select>: a mapped pop-up window of this process.
GtkWidget* shown_pop_up() {
    // The last matching toplevel in the list wins; the height check passes over pop-up windows
    // that are mapped but barely sized.
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it; it = it->next) {
        auto* window = GTK_WIDGET(it->data);
        if (gtk_window_get_window_type(GTK_WINDOW(window)) == GTK_WINDOW_POPUP && gtk_widget_get_mapped(window) &&
            gtk_widget_get_allocated_height(window) > 20)
            found = window;
    }
    g_list_free(windows);
    return found;
}

// Depth-first, checking the widget itself first; among children the first match in child order is
// returned.
GtkWidget* find_descendant(GtkWidget* widget, GType type) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* it = children; it && !found; it = it->next) found = find_descendant(GTK_WIDGET(it->data), type);
    g_list_free(children);
    return found;
}

// The centre of row `index` of the list on the root window, as a person sees it.
std::optional<std::pair<int, int>> row_centre(GtkWidget* pop_up, int index) {
    // Handles a pop-up holding either a tree view of rows or a menu of items; a tree view is tried
    // first.
    if (auto* rows = find_descendant(pop_up, GTK_TYPE_TREE_VIEW)) {
        GtkTreePath* path = gtk_tree_path_new_from_indices(index, -1);
        GdkRectangle cell{};
        // The cell area is in bin-window coordinates, so it is converted to the tree view's
        // coordinates, then to the pop-up's, then offset by the pop-up's root-window origin to
        // give the screen point xdotool needs.
        gtk_tree_view_get_cell_area(GTK_TREE_VIEW(rows), path, nullptr, &cell);
        gtk_tree_path_free(path);
        int wx = 0, wy = 0, ox = 0, oy = 0;
        gtk_tree_view_convert_bin_window_to_widget_coords(GTK_TREE_VIEW(rows), cell.x + cell.width / 2,
                                                          cell.y + cell.height / 2, &wx, &wy);
        gtk_widget_translate_coordinates(rows, pop_up, wx, wy, &ox, &oy);
        int rx = 0, ry = 0;
        gdk_window_get_origin(gtk_widget_get_window(pop_up), &rx, &ry);
        return std::pair{rx + ox, ry + oy};
    }
    if (GTK_IS_MENU(pop_up) || find_descendant(pop_up, GTK_TYPE_MENU)) {
        auto* menu = GTK_IS_MENU(pop_up) ? pop_up : find_descendant(pop_up, GTK_TYPE_MENU);
        GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
        // The menu's children are taken in order as rows, so index counts items from zero, like
        // the option index from the page.
        GtkWidget* item = static_cast<GtkWidget*>(g_list_nth_data(items, static_cast<guint>(index)));
        g_list_free(items);
        if (!item) return std::nullopt;
        GtkAllocation at{};
        gtk_widget_get_allocation(item, &at);
        int ox = 0, oy = 0, rx = 0, ry = 0;
        gtk_widget_translate_coordinates(item, pop_up, at.width / 2, at.height / 2, &ox, &oy);
        gdk_window_get_origin(gtk_widget_get_window(pop_up), &rx, &ry);
        return std::pair{rx + ox, ry + oy};
    }
    return std::nullopt;
}

// Runs only in the child: builds the shell, audio host and controller against a private sound
// server, then drives the card with real clicks.
TEST(PopoverSelectChild, ChooseWithTheMouse) {
    if (!in_child()) GTEST_SKIP() << "runs inside PopoverSelect";
    testing::HeadlessPulse pulse;
    ASSERT_TRUE(pulse.start({}).ok());
    // The first microphone is set as default afterwards, so choosing the second one can only come
    // from the click.
    for (std::string name : {"First_Microphone", kChosen}) {
        auto loaded = pulse.pactl("load-module module-pipe-source source_name=" + name + " file=" +
                                  (pulse.folder() / name).string() + " source_properties=device.description=" + name);
        ASSERT_TRUE(loaded.ok()) << loaded.error();
    }
    ASSERT_TRUE(pulse.pactl("set-default-source First_Microphone").ok());

    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    platform::GtkShell shell(platform::embedded_shell_options());
    platform::XdgHostInfo host;
    auto audio = platform::PulseAudioHost::create();
    ASSERT_TRUE(audio.ok()) << audio.error();
    auto app = std::make_shared<App>();
    app->shell = &shell;
    app->windows = &app_shell_windows();
    app->host = &host;
    app->audio = audio.value().get();
    app->default_server = "https://zolvik.example";
    shell.set_command_handler(
        [&](std::string_view, std::string_view name, const Json& args) { return dispatch_command(app, name, args); });
    ASSERT_TRUE(setup(app, std::string("http://127.0.0.1:9")));
    auto ctl = app->controller();
    ASSERT_TRUE(ctl);
    // Both pipe sources must be listed before the card is shown, or the row index below would not
    // match.
    ASSERT_EQ(ctl->snapshot_locked().mics.size(), 2u);
    // Destroyed if setup opened it, leaving the card as the only page window under test.
    if (auto onboarding = shell.window("onboarding")) (void)onboarding->destroy();
    // A server without accounts: the card shows the microphone list at once.
    ctl->publish([](Snapshot& s) { s.accounts_enabled = 0; });

    show_popover(app, std::nullopt);
    auto card = std::dynamic_pointer_cast<platform::GtkPageWindow>(shell.window("popover"));
    ASSERT_TRUE(card);
    auto* view = card->view();
    // Where the list is in the page, and which of its rows holds the second microphone.
    std::string where = R"JS(
        ((chosen) => {
          const list = document.querySelector("select");
          if (!list) return "";
          const r = list.getBoundingClientRect();
          const at = [...list.options].findIndex((o) => o.value === chosen);
          return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2), at].join(" ");
        }))JS";
    where.append("(\"").append(kChosen).append("\")");
    std::string answer;
    ASSERT_TRUE(pump_until([&] { return !(answer = page_answer(view, where)).empty(); }, 20s)) << "no microphone list";
    int x = 0, y = 0, index = -1;
    ASSERT_EQ(std::sscanf(answer.c_str(), "%d %d %d", &x, &y, &index), 3) << answer;
    // findIndex gives -1 when kChosen is missing; at least 1 also means the chosen row is not the
    // first.
    ASSERT_GE(index, 1) << answer;
    // The clicks are sent only once the card reports focus.
    ASSERT_TRUE(pump_until([&] { return answered_true(card->is_focused()); }, 10s)) << "the card never took the focus";

    int ox = 0, oy = 0;
    // Page coordinates plus the view's root-window origin give the screen point for the click.
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &ox, &oy);
    xdotool("mousemove " + std::to_string(ox + x) + " " + std::to_string(oy + y) + " click 1");
    GtkWidget* pop_up = nullptr;
    ASSERT_TRUE(pump_until([&] { return (pop_up = shown_pop_up()) != nullptr; }, 10s)) << "the list never opened";
    // A short pause lets any hide caused by the pop-up taking input happen before the card's
    // visibility is checked.
    pump_for(300ms);
    ASSERT_TRUE(answered_true(card->is_visible())) << "the card hid when its own list opened";

    auto row = row_centre(pop_up, index);
    ASSERT_TRUE(row) << "no rows in the list's " << G_OBJECT_TYPE_NAME(pop_up);
    xdotool("mousemove " + std::to_string(row->first) + " " + std::to_string(row->second) + " click 1");
    // The choice counts once the controller's chosen_mic equals kChosen; the snapshot must then
    // agree.
    ASSERT_TRUE(pump_until([&] { return ctl->chosen_mic() == std::optional<std::string>(kChosen); }, 10s))
        << "select_mic never reached the controller";
    EXPECT_EQ(ctl->snapshot_locked().mic, std::optional<std::string>(kChosen));
    pump_for(300ms);
    EXPECT_TRUE(answered_true(card->is_visible())) << "the card hid after the choice";
    // The view's toplevel must still be mapped as well as reported visible.
    EXPECT_TRUE(gtk_widget_get_mapped(gtk_widget_get_toplevel(GTK_WIDGET(view))));

    // Focus going to another window still closes the card.
    GtkWidget* elsewhere = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // A separate toplevel is focused by its X window id; the card is expected to hide within 10 s.
    gtk_window_set_default_size(GTK_WINDOW(elsewhere), 200, 100);
    gtk_widget_show(elsewhere);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(elsewhere); }, 5s));
    xdotool("windowfocus " + std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(elsewhere))));
    EXPECT_TRUE(pump_until([&] { return answered_false(card->is_visible()); }, 10s)) << "the card stayed after focus left";
    gtk_widget_destroy(elsewhere);
}

}  // namespace
}  // namespace zolvik

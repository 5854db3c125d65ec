/*
 * Runs the Linux desktop side of the program: it serves page files to WebKit over the page scheme,
 * keeps page windows in a label-keyed map guarded by a mutex, and drives the GTK main loop, onto
 * which other threads queue closures through idle sources. Page calls arrive from a window's
 * script channel and are answered either by the shell itself for "shell:" commands or by the
 * command handler, each exactly once. WebKit is built lazily by the first create_window, and
 * close() tears windows, tray and WebKit down once, after which queued work is refused. It also
 * covers the tray and its fallback when no tray shows it, keybinder shortcuts, the autostart
 * entry, the clipboard and screen geometry. Screen and mouse positions are handed out with a
 * bottom-left origin, flipped against desktop_height().
 */
#include "linux/gtk_shell.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "linux/desktop_entry.h"
#include "linux/desktop_tray.h"
#include "linux/gtk_page_window.h"
#include "linux/x11_screen_source.h"
#include "platform/motion_scene.h"
#include "platform/page_menu.h"
#include "runtime/log.h"

namespace zolvik::platform {

// Holds the WebKit context and settings shared by every window, both null until the first window
// is built and again after close(), and whether keybinder has been started.
struct GtkShell::Impl {
    WebKitWebContext* context = nullptr;
    WebKitSettings* settings = nullptr;
    bool keybinder_ready = false;
};

namespace {

constexpr const char* kTarget = "zolvik_desktop_lib::shell";

// Answers each request on the page scheme from the shell's asset callback; an empty or missing
// path is looked up as "/", and an unknown path finishes the request with a not-found error. The
// response carries the asset's full content type, the shell's content security policy and no-store
// caching.
void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = shell->page_asset(path && *path ? path : "/");
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file at %s", path ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The body moves into a GBytes that outlives this call.
    auto* body = new std::string(std::move(asset->body));
    // The free function deletes the string once the last reference drops, so the three unrefs at
    // the end only release this function's own holds while WebKit keeps reading the stream.
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer text) { delete static_cast<std::string*>(text); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    // WebKit takes the bare MIME type: "text/html; charset=utf-8" gives "text/html", and a type
    // without ';' is kept whole because find returns npos. The header below keeps the full value.
    auto mime = asset->content_type.substr(0, asset->content_type.find(';'));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", shell->content_security_policy().c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// "Alt+Shift+R" becomes "<Alt><Shift>R".
std::string keybinder_accelerator(std::string_view accelerator) {
    // Every part before the last '+' is a modifier and the last part is the key, copied unchanged.
    // "CmdOrCtrl+Shift+K" gives "<Control><Shift>K", an unknown modifier "Hyper" gives "<Hyper>",
    // and a string without '+' comes back as it is.
    std::string out;
    std::string_view rest = accelerator;
    for (;;) {
        auto plus = rest.find('+');
        if (plus == std::string_view::npos) break;
        auto part = rest.substr(0, plus);
        rest = rest.substr(plus + 1);
        if (part == "Alt" || part == "Option") out += "<Alt>";
        else if (part == "Shift") out += "<Shift>";
        else if (part == "Ctrl" || part == "Control" || part == "CmdOrCtrl" || part == "CommandOrControl") out += "<Control>";
        else if (part == "Super" || part == "Cmd" || part == "Command" || part == "Meta") out += "<Super>";
        else out += fmt::format("<{}>", part);
    }
    out += rest;
    return out;
}

// fire_shortcut looks the handler up by this string, so it has to match the converted key under
// which register_shortcut stored it.
void on_shortcut(const char* keystring, void* data) {
    auto* shell = static_cast<GtkShell*>(data);
    shell->fire_shortcut(keystring ? keystring : "");
}

std::filesystem::path autostart_file() {
    return std::filesystem::path(g_get_user_config_dir()) / "autostart" / "io.zolvik.desktop.desktop";
}

}  // namespace

// main_thread_ is the constructing thread; create_window and on_main_thread compare against it, so
// the shell is expected to be built on the thread that later calls run_loop.
GtkShell::GtkShell(GtkShellOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()), main_thread_(std::this_thread::get_id()) {}

// WebKit is started with the first window, so a program that sits in the tray carries none of it.
void GtkShell::ensure_web_context() {
    // close() clears the context, but create_window refuses once the shell is closed, so it is
    // never rebuilt.
    if (impl_->context) return;
    // Pages keep nothing on disk: an ephemeral context, and the smallest cache model.
    impl_->context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(impl_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The scheme handler gets `this` with no destroy notify, so the shell has to outlive the
    // context; close() drops the context before the shell goes.
    webkit_web_context_register_uri_scheme(impl_->context, kPageScheme, serve_page, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(impl_->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
    impl_->settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "javascript-can-access-clipboard", FALSE, "enable-webgl", FALSE, "enable-back-forward-navigation-gestures",
        FALSE, "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
}

// close() runs its work only once, so a shell already closed by retire_shell does nothing more
// here.
GtkShell::~GtkShell() { close(); }

void GtkShell::close() {
    // exchange makes a second close, from the destructor or another thread, return at once.
    if (closed_.exchange(true)) return;
    // The map is swapped out under the lock and cleared outside it: dropping the last references
    // runs the window destructors, which destroy GTK widgets, while window() and forget_window
    // already see an empty map.
    std::map<std::string, std::shared_ptr<GtkPageWindow>, std::less<>> windows;
    {
        std::lock_guard lock(windows_mutex_);
        windows.swap(windows_);
    }
    windows.clear();
    // tray_check_ holds either the pending idle id or the pending timeout id; removing whichever
    // is set keeps check_tray_shown from running on a closed shell.
    if (tray_check_) g_source_remove(tray_check_);
    tray_check_ = 0;
    tray_.reset();
    if (impl_->settings) g_object_unref(impl_->settings);
    if (impl_->context) g_object_unref(impl_->context);
    impl_->settings = nullptr;
    impl_->context = nullptr;
}

void GtkShell::set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }
void GtkShell::set_exit_request_handler(ExitRequestHandler handler) { exit_handler_ = std::move(handler); }

// Blocks in gtk_main until quit. exit_code_ keeps its initial value unless exit()'s closure set it
// first, and loop_finished_ makes any later exit() end the process directly.
int GtkShell::run_loop() {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
    loop_finished_ = true;
    return exit_code_;
}

std::size_t GtkShell::window_count() {
    std::lock_guard lock(windows_mutex_);
    return windows_.size();
}

// Callable from any thread: the closure is boxed on the heap, run once by the idle callback, and
// the box is deleted by the destroy notify, also when the source is removed without having run.
// When the shell is closed the closure is not queued and is destroyed on return.
bool GtkShell::run_on_main(std::function<void()> closure) {
    // Once closed no loop will run it, and what it would touch is gone.
    if (closed_.load()) return false;
    auto* boxed = new std::function<void()>(std::move(closure));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
}

bool GtkShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// The program lives in the tray: its windows stay out of the task bar and the pager.
void GtkShell::set_accessory_policy() { accessory_ = true; }

// Returns a shared copy, so the caller keeps the window alive after the lock drops; null for an
// unknown label. The std::less<> map lets a string_view be looked up without building a string.
std::shared_ptr<Window> GtkShell::window(std::string_view label) {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Window>> GtkShell::create_window(const WindowOptions& options) {
    if (!on_main_thread()) return make_error("windows are built on the main thread");
    if (closed_.load()) return make_error("the shell is closed");
    ensure_web_context();
    // The first window that still has a view is passed as `related`, so every new view shares its
    // web process; a window whose widget is already destroyed has no view and is skipped.
    WebKitWebView* related = nullptr;
    {
        std::lock_guard lock(windows_mutex_);
        // A duplicate label is refused before anything is built. The check and the insert below
        // sit under separate locks, which holds because only the main thread gets past the first
        // check.
        if (windows_.contains(options.label)) return make_error(fmt::format("a window labelled {} exists", options.label));
        for (const auto& [label, existing] : windows_) {
            if (existing->view()) {
                related = existing->view();
                break;
            }
        }
    }
    auto built = GtkPageWindow::create(*this, options, impl_->context, impl_->settings, related);
    if (!built) return std::move(built).take_error();
    // If the tray was already found unreachable, its window is made ordinary at birth; a tray
    // window that exists when the check runs is handled by check_tray_shown.
    if (tray_unreachable_ && options.label == options_.tray_window_label) built.value()->make_ordinary();
    std::lock_guard lock(windows_mutex_);
    windows_[options.label] = built.value();
    return std::shared_ptr<Window>(built.value());
}

// Reached from a window's destroy handler. The entry is moved into `gone` under the lock, so the
// window outlives this call; an unknown label returns at once.
void GtkShell::forget_window(const std::string& label) {
    std::shared_ptr<GtkPageWindow> gone;
    bool last = false;
    {
        std::lock_guard lock(windows_mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        gone = std::move(it->second);
        windows_.erase(it);
        last = windows_.empty();
    }
    // Destroying the last window is an exit request without a code; the program decides to stay.
    if (last && exit_handler_ && loop_running_) {
        if (exit_handler_(std::nullopt)) gtk_main_quit();
    }
    // The window object may be the caller of this function: release it after the signal returns.
    run_on_main([gone] {});
}

// Callable from any thread; event and payload are copied because the closure runs later. The
// window list is snapshotted under the lock and each emit runs outside it. `this` in the closure
// stays valid because retire_shell keeps closed shells alive.
void GtkShell::emit_all(std::string_view event, const std::string& payload_json) {
    run_on_main([this, event = std::string(event), payload_json] {
        std::vector<std::shared_ptr<GtkPageWindow>> targets;
        {
            std::lock_guard lock(windows_mutex_);
            for (const auto& [label, window] : windows_) targets.push_back(window);
        }
        for (auto& window : targets) window->emit(event, payload_json);
    });
}

// The label is looked up when the closure runs, not when emit_to is called: a window created in
// between gets the event, and one gone by then drops it without a word.
void GtkShell::emit_to(std::string_view label, std::string_view event, const std::string& payload_json) {
    run_on_main([this, event = std::string(event), payload_json, label = std::string(label)] {
        std::shared_ptr<GtkPageWindow> target;
        {
            std::lock_guard lock(windows_mutex_);
            auto it = windows_.find(label);
            if (it != windows_.end()) target = it->second;
        }
        if (target) target->emit(event, payload_json);
    });
}

double GtkShell::desktop_height() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return 0;
    int bottom = 0;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle geometry;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &geometry);
        bottom = std::max(bottom, geometry.y + geometry.height);
    }
    return bottom;
}

std::vector<Screen> GtkShell::screens() {
    std::vector<Screen> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    double height = desktop_height();
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    // A top-left rect becomes a bottom-left one: with height 1080, y=100 and height 50 become
    // y=1080-150=930.
    auto flip = [height](const GdkRectangle& r) {
        return Rect{double(r.x), height - double(r.y + r.height), double(r.width), double(r.height)};
    };
    // GDK knows only monitors backed by an output, so a wide screen split with `xrandr --setmonitor` is
    // one monitor to it, while the recording picks among XRandR's monitors. The same list here keeps the
    // island on the monitor being recorded. Work area and scale come from the GDK monitor around each.
    if (GDK_IS_X11_DISPLAY(display) && gdk_display_get_n_monitors(display) > 0) {
        // One scale, read from the first GDK monitor, is used for every XRandR monitor listed.
        const int scale = gdk_monitor_get_scale_factor(gdk_display_get_monitor(display, 0));
        for (const auto& monitor : linux_x11::list_monitors(gdk_x11_display_get_xdisplay(display))) {
            // XRandR counts device pixels; GDK's coordinates are divided by the window scale.
            GdkRectangle geometry{int(monitor.frame.x) / scale, int(monitor.frame.y) / scale,
                                  int(monitor.frame.width) / scale, int(monitor.frame.height) / scale};
            GdkRectangle workarea = geometry;
            // The work area comes from the GDK monitor around this monitor's centre and is clipped
            // to this monitor's geometry, so a split monitor gets only its share; with no overlap,
            // or no monitor found, the full geometry is the work area.
            GdkMonitor* around = gdk_display_get_monitor_at_point(display, geometry.x + geometry.width / 2,
                                                                  geometry.y + geometry.height / 2);
            if (around) {
                GdkRectangle area;
                gdk_monitor_get_workarea(around, &area);
                if (!gdk_rectangle_intersect(&area, &geometry, &workarea)) workarea = geometry;
            }
            out.push_back(Screen{flip(geometry), flip(workarea), double(scale)});
        }
        // An empty XRandR list falls through to the GDK monitors below. This path keeps XRandR's
        // order and does not move the primary monitor first.
        if (!out.empty()) return out;
    }
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle geometry, workarea;
        gdk_monitor_get_geometry(monitor, &geometry);
        gdk_monitor_get_workarea(monitor, &workarea);
        Screen screen{flip(geometry), flip(workarea), double(gdk_monitor_get_scale_factor(monitor))};
        // The main screen comes first, as the placement rules expect.
        if (monitor == primary) out.insert(out.begin(), screen);
        else out.push_back(screen);
    }
    return out;
}

Point GtkShell::mouse_location() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return {};
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The pixel row y (top-left origin) is the row desktop_height - y - 1 from the bottom.
    return {double(x), desktop_height() - double(y) - 1};
}

// A second call replaces the tray and its handler, but schedules no second check while one is
// pending, since tray_check_ is nonzero until the check runs.
Result<void> GtkShell::create_tray(const TrayOptions& options, std::function<void(const TrayEvent&)> handler) {
    auto built = create_desktop_tray(options, handler);
    if (!built) return std::move(built).take_error();
    tray_ = built.value();
    tray_handler_ = std::move(handler);
    // A tray embeds an icon within a moment of the program's loop answering it; an icon nobody showed
    // by then is lost. The wait starts with the loop, as set-up may take longer than the wait itself.
    if (!tray_check_) {
        tray_check_ = g_idle_add(
            [](gpointer self) -> gboolean {
                constexpr guint kTrayCheckDelayMs = 3000;
                auto* shell = static_cast<GtkShell*>(self);
                // The timeout id goes into the same field the idle id held, so close() can remove
                // whichever is pending.
                shell->tray_check_ = g_timeout_add(
                    kTrayCheckDelayMs,
                    [](gpointer data) -> gboolean {
                        auto* owner = static_cast<GtkShell*>(data);
                        // Cleared before the check runs, so a create_tray from inside it could
                        // schedule a new one.
                        owner->tray_check_ = 0;
                        owner->check_tray_shown();
                        return G_SOURCE_REMOVE;
                    },
                    shell);
                return G_SOURCE_REMOVE;
            },
            this);
    }
    return ok();
}

// Does nothing once the tray is gone or its icon is shown. Otherwise it marks the tray
// unreachable, turns an existing tray window ordinary and, unless that window is already visible,
// plays a click so the tray handler opens it. A window whose visibility cannot be read counts as
// hidden.
void GtkShell::check_tray_shown() {
    if (!tray_ || tray_->shown()) return;
    log::target("zolvik_desktop_lib")
        ->warn("[zolvik/tray] no tray on this desktop shows the icon (neither a StatusNotifierItem host nor an "
               "XEmbed system tray); the popover opens as an ordinary window instead");
    tray_unreachable_ = true;
    std::shared_ptr<GtkPageWindow> open;
    {
        std::lock_guard lock(windows_mutex_);
        auto it = windows_.find(options_.tray_window_label);
        if (it != windows_.end()) open = it->second;
    }
    if (open) {
        open->make_ordinary();
        if (auto visible = open->is_visible(); visible && visible.value()) return;
    }
    // The same as a click on the icon that nobody can see.
    if (tray_handler_) tray_handler_(TrayEvent{TrayEventKind::LeftUp, std::nullopt, ""});
}

std::shared_ptr<TrayIcon> GtkShell::tray(std::string_view id) {
    if (tray_ && tray_->id() == id) return tray_;
    return nullptr;
}

// The text is passed with its length, so it need not be NUL-terminated; gtk_clipboard_store hands
// it to a clipboard manager, if one runs, so it can outlast the program.
bool GtkShell::write_clipboard(std::string_view text) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return false;
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
    return true;
}

// The view is copied into a std::string to get a terminating NUL. A failure without a GError is
// reported as "no handler".
Result<void> GtkShell::open_url(std::string_view url) {
    GError* error = nullptr;
    std::string target(url);
    if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "no handler";
        if (error) g_error_free(error);
        return make_error(text);
    }
    return ok();
}

// The handler is copied before the call, so a handler that unregisters its own shortcut does not
// destroy the function it runs in. Only presses are reported.
void GtkShell::fire_shortcut(std::string_view keystring) {
    auto it = shortcuts_.find(keystring);
    if (it == shortcuts_.end()) return;
    auto handler = it->second;
    handler(ShortcutState::Pressed);
}

// keybinder is started once, on the first registration. Entries are keyed by the converted string,
// so "Ctrl+K" and "Control+K" are the same shortcut.
Result<void> GtkShell::register_shortcut(std::string_view accelerator, std::function<void(ShortcutState)> handler) {
    if (!impl_->keybinder_ready) {
        keybinder_init();
        // Without this no combination with Shift ever fires.
        keybinder_set_use_cooked_accelerators(FALSE);
        impl_->keybinder_ready = true;
    }
    auto keys = keybinder_accelerator(accelerator);
    // Registering a combination again unbinds the old binding first, so the new handler replaces
    // the old one.
    if (shortcuts_.contains(keys)) keybinder_unbind_all(keys.c_str());
    if (!keybinder_bind(keys.c_str(), on_shortcut, this))
        return make_error(fmt::format("{} is already taken by another application", accelerator));
    shortcuts_[keys] = std::move(handler);
    return ok();
}

// Unregistering a combination that was never registered succeeds without doing anything.
Result<void> GtkShell::unregister_shortcut(std::string_view accelerator) {
    auto keys = keybinder_accelerator(accelerator);
    auto it = shortcuts_.find(keys);
    if (it == shortcuts_.end()) return ok();
    keybinder_unbind_all(keys.c_str());
    shortcuts_.erase(it);
    return ok();
}

bool GtkShell::is_shortcut_registered(std::string_view accelerator) {
    return shortcuts_.contains(keybinder_accelerator(accelerator));
}

// Always a value, possibly an empty list, never nullopt.
Result<std::optional<std::vector<std::string>>> GtkShell::launch_links() {
    return std::optional<std::vector<std::string>>(options_.launch_links);
}

void GtkShell::on_deep_links(std::function<void(std::vector<std::string>)> handler) {
    std::lock_guard lock(links_mutex_);
    links_handler_ = std::move(handler);
}

// Callable from any thread; the handler is copied under the lock and called outside it on the
// calling thread, so it may replace itself. Links arriving with no handler set are dropped.
void GtkShell::deliver_links(std::vector<std::string> links) {
    std::function<void(std::vector<std::string>)> handler;
    {
        std::lock_guard lock(links_mutex_);
        handler = links_handler_;
    }
    if (handler) handler(std::move(links));
}

// No entry means disabled; an existing entry counts as enabled unless desktop_entry_hidden finds
// it hidden. A failed existence check is an error, not "disabled".
Result<bool> GtkShell::autostart_enabled() {
    auto file = autostart_file();
    std::error_code error;
    bool exists = std::filesystem::exists(file, error);
    if (error) return make_error(error.message());
    if (!exists) return false;
    std::ifstream in(file);
    std::stringstream entry;
    entry << in.rdbuf();
    if (!in && !in.eof()) return make_error("the autostart entry could not be read");
    return !desktop_entry_hidden(entry.str());
}

// Disabling removes the entry, and removing an absent file reports no error, so disabling twice
// succeeds. Enabling creates the autostart directory if needed and overwrites any earlier entry.
Result<void> GtkShell::set_autostart(bool enabled) {
    auto file = autostart_file();
    std::error_code error;
    if (!enabled) {
        std::filesystem::remove(file, error);
        if (error) return make_error(error.message());
        return ok();
    }
    // Not /proc/self/exe: after an update swap it names the removed old program.
    if (options_.program.empty()) return make_error("the program's path is not known");
    auto entry = autostart_entry(options_.program);
    if (!entry) return std::move(entry).take_error();
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return make_error(error.message());
    std::ofstream out(file, std::ios::trunc);
    out << entry.value();
    out.flush();
    if (!out) return make_error("the autostart entry could not be written");
    return ok();
}

// Before the loop starts the closure waits in the queue. The exit handler may veto the code;
// otherwise it becomes run_loop's return value. After the loop ended, _Exit ends the process at
// once, running no destructors or atexit handlers.
void GtkShell::exit(int code) {
    // Requests before the loop starts wait for it; after it ended nobody would answer them.
    if (loop_finished_) {
        log::target(kTarget)->error("[zolvik/shell] the event loop is gone; ending with code {}", code);
        std::_Exit(code);
    }
    run_on_main([this, code] {
        if (exit_handler_ && !exit_handler_(code)) return;
        exit_code_ = code;
        gtk_main_quit();
    });
}

void GtkShell::restart() {
    restart_requested_ = true;
    exit(kRestartCode);
}

// With no asset callback every page request gets the not-found error from serve_page.
std::optional<PageAsset> GtkShell::page_asset(std::string_view path) const {
    if (!options_.assets) return std::nullopt;
    return options_.assets(path);
}

void GtkShell::handle_page_call(const std::string& label, const std::string& message_json,
                                std::function<void(Result<std::string>)> reply) {
    // A call is answered once; a handler that throws after its answer went out is only logged.
    auto pending = std::make_shared<std::function<void(Result<std::string>)>>(std::move(reply));
    // The first call takes the stored reply and clears it, and later calls return at once. The
    // state is shared, so the copy handed to show_menu answers through the same guard.
    auto answer = [pending](Result<std::string> result) {
        if (!*pending) return;
        auto once = std::move(*pending);
        *pending = nullptr;
        once(std::move(result));
    };
    // Declared outside serve so the catch blocks and logs can name the command; it stays empty
    // when the message fails before its name is read.
    std::string name;
    // Nothing, once answered or while a menu is open; else why the call is refused.
    auto serve = [&]() -> std::optional<std::string> {
        // Parsing without exceptions marks bad JSON as discarded instead of throwing.
        Json message = Json::parse(message_json, nullptr, false);
        if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string())
            return "a page call needs a command name";
        name = message["cmd"].get<std::string>();
        // A missing "args" counts as an empty object; {"cmd":"x","args":[1]} is refused with
        // "expected an object, found [1]".
        Json args = message.contains("args") ? message["args"] : Json::object();
        // Arguments are named, so anything but an object is a malformed call whatever the command takes.
        if (!args.is_object())
            return fmt::format("invalid args for command `{}`: expected an object, found {}", name, args.dump());

        if (name.starts_with("shell:")) {
            // Every "shell:" command is checked against the allow callback with this window's
            // label; with no callback set, all of them are refused.
            if (!options_.shell_command_allowed || !options_.shell_command_allowed(name, label))
                return fmt::format("{} not allowed on window {}", name, label);
            if (name == "shell:app_version") {
                answer(Json(options_.version).dump());
            } else if (name == "shell:menu_popup") {
                auto menu = menu_from_page(args);
                if (!menu) return menu.error();
                // The answer goes on to show_menu, which gives it when the menu closes; serve
                // returns nothing so no other answer is sent.
                show_menu(label, std::move(menu).value(), answer);
            } else if (name == "shell:start_dragging") {
                start_dragging(label);
                answer(std::string("null"));
            } else if (name == "shell:draw_motion") {
                auto source = motion_from_page(args, MotionSource::Clock::now());
                if (!source) return source.error();
                const auto count = args["shapes"].size();
                log::target(kTarget)->debug("[zolvik/shell] the {} window draws {} shapes over its page", label, count);
                // If the window is gone the motion is dropped, yet the call is still answered with
                // null.
                if (auto target = window(label)) target->set_motion(std::move(source).value());
                answer(std::string("null"));
            } else {
                return fmt::format("{} not found", name);
            }
            return std::nullopt;
        }

        std::optional<Result<Json>> result;
        // The handler returns nullopt for a command it does not know, an error result for a failed
        // one, and a JSON value that is sent back as text.
        if (command_handler_) result = command_handler_(label, name, args);
        if (!result) return fmt::format("command {} not found", name);
        if (!*result) return result->error();
        answer(result->value().dump());
        return std::nullopt;
    };

    // The caller is a GLib signal handler: an exception unwinding into it would end the program.
    std::optional<std::string> refusal;
    try {
        refusal = serve();
    } catch (const std::exception& error) {
        refusal = fmt::format("the call {} failed: {}", name, error.what());
    } catch (...) {
        refusal = fmt::format("the call {} failed", name);
    }
    // Nothing to refuse: the call was answered, or its answer is pending on a menu.
    if (!refusal) return;
    if (name.empty()) log::target(kTarget)->warn("[zolvik/shell] the {} window's call was refused: {}", label, *refusal);
    else log::target(kTarget)->warn("[zolvik/shell] the {} window's call {} was refused: {}", label, name, *refusal);
    // If the handler threw after answering, `answer` does nothing and the refusal is only logged.
    answer(make_error(*refusal));
}

namespace {

// Lives on the heap from show_menu until the menu is answered: the idle callback after
// deactivation frees it, or show_menu does when the menu never appeared. `chosen` is set by an
// item's activation.
struct MenuCall {
    std::function<void(Result<std::string>)> reply;
    std::optional<std::string> chosen;
    GtkWidget* menu = nullptr;
    bool deactivated = false;
};

}  // namespace

void GtkShell::show_menu(const std::string& label, PageMenu menu, std::function<void(Result<std::string>)> reply) {
    auto target = std::dynamic_pointer_cast<GtkPageWindow>(window(label));
    if (!target || !target->widget()) {
        reply(make_error("the menu has no window"));
        return;
    }
    auto* call = new MenuCall{std::move(reply), std::nullopt, gtk_menu_new()};
    for (const auto& item : menu.items) {
        GtkWidget* widget = nullptr;
        if (item.separator) {
            widget = gtk_separator_menu_item_new();
        } else {
            widget = gtk_menu_item_new_with_label(item.text.c_str());
            gtk_widget_set_sensitive(widget, item.enabled);
            // The item id lives on the widget and is freed with it; activation copies it into
            // `chosen`.
            g_object_set_data_full(G_OBJECT(widget), "zolvik-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer data) {
                                 static_cast<MenuCall*>(data)->chosen =
                                     static_cast<const char*>(g_object_get_data(G_OBJECT(menu_item), "zolvik-id"));
                             }),
                             call);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(call->menu), widget);
    }
    gtk_widget_show_all(call->menu);
    gtk_menu_attach_to_widget(GTK_MENU(call->menu), target->widget(), nullptr);
    // The page names the menu's top-left corner in its window's logical pixels; without it the menu
    // opens at the pointer.
    std::optional<GdkRectangle> anchor;
    // A 1×1 rectangle at the point with north-west gravity on both sides puts the menu's top-left
    // corner on that point, e.g. at (40, 12) in the window.
    if (menu.at) anchor = GdkRectangle{menu.at->first, menu.at->second, 1, 1};
    // An item's activation comes after the menu's deactivation: answer from an idle callback.
    g_signal_connect(call->menu, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer data) {
                         static_cast<MenuCall*>(data)->deactivated = true;
                         g_idle_add(
                             [](gpointer pending) -> gboolean {
                                 auto* done = static_cast<MenuCall*>(pending);
                                 // The chosen id is sent JSON-quoted, so "copy" goes back as
                                 // "\"copy\""; a menu closed with nothing chosen answers "null".
                                 done->reply(done->chosen ? Json(*done->chosen).dump() : std::string("null"));
                                 gtk_widget_destroy(done->menu);
                                 delete done;
                                 return G_SOURCE_REMOVE;
                             },
                             data);
                     }),
                     call);
    if (anchor) {
        gtk_menu_popup_at_rect(GTK_MENU(call->menu), gtk_widget_get_window(target->widget()), &*anchor,
                               GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    } else {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_menu_popup(GTK_MENU(call->menu), nullptr, nullptr, nullptr, nullptr, 0, gtk_get_current_event_time());
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    // GTK gives up without a word when it cannot grab the pointer and keyboard (another client holds
    // them): the menu is never shown, so it never deactivates. Answer now, as for a menu closed with
    // nothing chosen, so the page can report it closed.
    if (!call->deactivated && !gtk_widget_get_visible(gtk_widget_get_toplevel(call->menu))) {
        log::target(kTarget)->warn("[zolvik/shell] the menu could not be shown: the pointer is held elsewhere");
        g_signal_handlers_disconnect_by_data(call->menu, call);
        call->reply(std::string("null"));
        gtk_widget_destroy(call->menu);
        delete call;
    }
}

// Hands the move to the window manager as a drag with button 1 from the pointer's current screen
// position. A missing window does nothing, and the page call is still answered with null.
void GtkShell::start_dragging(const std::string& label) {
    auto target = std::dynamic_pointer_cast<GtkPageWindow>(window(label));
    if (!target || !target->widget()) return;
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(target->widget()), 1, x, y, gtk_get_current_event_time());
}

// Closes the shell and keeps it in a vector that is never freed, so `this` captured by closures
// still queued or held by other threads stays valid; run_on_main refuses new work once closed.
void retire_shell(std::unique_ptr<GtkShell> shell) {
    shell->close();
    // The application handle lives until the process ends, and threads that outlive the loop still
    // reach the shell through it (a microphone's level meter, a task's delayed notice clear): the
    // closed object stays for them. Held from here, it is not counted as a leak either.
    static auto* retired = new std::vector<std::unique_ptr<GtkShell>>();
    retired->push_back(std::move(shell));
}

}  // namespace zolvik::platform

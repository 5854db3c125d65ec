/*
 * Plays the desktop shell for tests: windows, tray icons, shortcuts, deep links, clipboard,
 * autostart and the main-thread queue all live in memory. Each call the program makes is written
 * as a short text line to calls through record, and windows and trays are given a closure back to
 * that same recorder. The shell's mutex guards its records and knobs; program code such as queued
 * closures, shortcut handlers and deep-link handlers is copied out under it and run outside it.
 * Closures given to run_on_main wait until the test runs drain_main.
 */
#include "support/fake_platform/fake_shell.h"

#include <fmt/format.h>

namespace zolvik::testing {

FakeWindow::FakeWindow(platform::WindowOptions opts, std::function<void(const std::string&)> record,
                       std::function<void(const std::string&)> on_destroy)
    : options(std::move(opts)), record_(std::move(record)), on_destroy_(std::move(on_destroy)) {
    // A window built hidden cannot start focused, even when its options ask for focus.
    visible = options.visible;
    focused = options.focused && options.visible;
    // The frame starts at the origin with the asked inner size.
    current_frame = {0, 0, options.inner_size.width, options.inner_size.height};
}

Result<void> FakeWindow::show() {
    record_(fmt::format("window {} show", options.label));
    visible = true;
    return ok();
}
Result<void> FakeWindow::hide() {
    record_(fmt::format("window {} hide", options.label));
    visible = false;
    // Hiding also drops focus; showing again does not restore it until set_focus is called.
    focused = false;
    return ok();
}
Result<void> FakeWindow::set_focus() {
    record_(fmt::format("window {} focus", options.label));
    focused = true;
    return ok();
}
Result<void> FakeWindow::destroy() {
    record_(fmt::format("window {} destroy", options.label));
    destroyed = true;
    visible = false;
    // The callback takes the shell's mutex to forget this window, so destroy must not be called
    // while that mutex is held; afterwards the shell's lookup for this label answers null.
    on_destroy_(options.label);
    return ok();
}
Result<bool> FakeWindow::is_visible() { return visible; }
Result<bool> FakeWindow::is_focused() { return focused; }
Result<double> FakeWindow::scale_factor() { return scale; }
Result<void> FakeWindow::set_physical_position(std::int64_t x, std::int64_t y) {
    record_(fmt::format("window {} position {} {}", options.label, x, y));
    physical_position = {x, y};
    return ok();
}
Result<void> FakeWindow::set_logical_size(platform::Size size) {
    record_(fmt::format("window {} size {} {}", options.label, size.width, size.height));
    // Only the size changes; the frame's position is kept.
    current_frame.width = size.width;
    current_frame.height = size.height;
    return ok();
}
void FakeWindow::on_event(std::function<void(const platform::WindowEvent&)> handler) {
    handlers_.push_back(std::move(handler));
}
void FakeWindow::set_level(int value) {
    record_(fmt::format("window {} level {}", options.label, value));
    level = value;
}
void FakeWindow::set_collection_behavior(std::uint64_t behavior) {
    record_(fmt::format("window {} collection {}", options.label, behavior));
    collection_behavior = behavior;
}
void FakeWindow::set_sharing_type(int value) {
    record_(fmt::format("window {} sharing {}", options.label, value));
    sharing = value;
}
// Example: after set_sharing_type(0) on a window built while the shell's sharing_honoured was
// false, this answers 1, though sharing holds 0.
int FakeWindow::sharing_type() { return sharing_honoured ? sharing : 1; }
void FakeWindow::set_hides_on_deactivate(bool hides) {
    // Only recorded; the window keeps no state for this setting.
    record_(fmt::format("window {} hides_on_deactivate {}", options.label, hides));
}
void FakeWindow::set_ignores_mouse_events(bool ignores) {
    record_(fmt::format("window {} ignores_mouse {}", options.label, ignores));
    ignores_mouse = ignores;
}
void FakeWindow::set_shape(platform::WindowShape value) {
    record_(fmt::format("window {} shape {} {} {} {}", options.label, value.top, value.sides, value.bottom,
                        value.corner_radius));
    shape = value;
}
// The motion source is stored but not written to the call log.
void FakeWindow::set_motion(std::shared_ptr<const platform::MotionSource> source) { motion = std::move(source); }
void FakeWindow::order_front_regardless() {
    record_(fmt::format("window {} order_front", options.label));
    // Ordering front makes the window visible without touching focus.
    visible = true;
}
void FakeWindow::order_out() {
    record_(fmt::format("window {} order_out", options.label));
    visible = false;
}
platform::Rect FakeWindow::frame() { return current_frame; }
void FakeWindow::set_frame(platform::Rect f, bool display) {
    record_(fmt::format("window {} frame {} {} {} {} {}", options.label, f.x, f.y, f.width, f.height, display));
    current_frame = f;
}
void FakeWindow::fire(platform::WindowEventKind kind) {
    // Each handler gets its own event of the same kind, in the order the handlers were installed.
    for (auto& handler : handlers_) handler(platform::WindowEvent{kind});
}

FakeTray::FakeTray(platform::TrayOptions opts, std::function<void(const std::string&)> record)
    : options(std::move(opts)), record_(std::move(record)) {
    // Tray state starts from the options, so a later set_image_png or set_template shows as a
    // change from them.
    image = options.png;
    is_template = options.template_image;
}
Result<void> FakeTray::set_image_png(const std::vector<std::uint8_t>& png) {
    record_(fmt::format("tray {} image {}", options.id, png.size()));
    image = png;
    return ok();
}
Result<void> FakeTray::set_template(bool value) {
    record_(fmt::format("tray {} template {}", options.id, value));
    is_template = value;
    return ok();
}

// The thread that builds the shell counts as the main thread for on_main_thread and for the
// shortcut call records.
FakeShell::FakeShell() : main_thread_(std::this_thread::get_id()) {}

void FakeShell::record(const std::string& call) {
    // Takes the shell's mutex itself, so callers record before taking the lock, never while
    // holding it.
    std::lock_guard lock(mutex);
    calls.push_back(call);
}

bool FakeShell::run_on_main(std::function<void()> closure) {
    std::lock_guard lock(mutex);
    // Nothing runs here: the closure waits for drain_main, and queuing always answers true.
    main_queue_.push_back(std::move(closure));
    return true;
}
bool FakeShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
void FakeShell::set_accessory_policy() { record("accessory"); }

// An unknown or destroyed label answers null.
std::shared_ptr<platform::Window> FakeShell::window(std::string_view label) { return fake_window(label); }

std::shared_ptr<FakeWindow> FakeShell::fake_window(std::string_view label) {
    std::lock_guard lock(mutex);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<platform::Window>> FakeShell::create_window(const platform::WindowOptions& options) {
    // Recorded before the lock is taken, and recorded even when the build then fails.
    record(fmt::format("create_window {}", options.label));
    std::lock_guard lock(mutex);
    if (window_build_fails) return make_error("the window could not be built");
    auto window = std::make_shared<FakeWindow>(
        options, [this](const std::string& call) { record(call); },
        [this](const std::string& label) {
            std::lock_guard inner(mutex);
            windows_.erase(label);
        });
    // The shell's knob is copied at build time, so changing it later affects only windows built
    // afterwards.
    window->sharing_honoured = sharing_honoured;
    // A second window with the same label replaces the first in the lookup.
    windows_[options.label] = window;
    return std::shared_ptr<platform::Window>(window);
}

void FakeShell::emit_all(std::string_view event, const std::string& payload_json) {
    std::lock_guard lock(mutex);
    // Events are only kept, never delivered; "*" marks one sent to every page.
    events.push_back({"*", std::string(event), payload_json});
}
void FakeShell::emit_to(std::string_view label, std::string_view event, const std::string& payload_json) {
    std::lock_guard lock(mutex);
    events.push_back({std::string(label), std::string(event), payload_json});
}
std::vector<platform::Screen> FakeShell::screens() {
    std::lock_guard lock(mutex);
    return screen_list;
}
platform::Point FakeShell::mouse_location() {
    std::lock_guard lock(mutex);
    return pointer;
}

Result<void> FakeShell::create_tray(const platform::TrayOptions& options,
                                    std::function<void(const platform::TrayEvent&)> handler) {
    record(fmt::format("create_tray {}", options.id));
    std::lock_guard lock(mutex);
    if (tray_fails) return make_error("the tray icon could not be built");
    auto tray = std::make_shared<FakeTray>(options, [this](const std::string& call) { record(call); });
    tray->handler = std::move(handler);
    // A tray with an id already in use replaces the earlier one.
    trays_[options.id] = tray;
    return ok();
}
std::shared_ptr<platform::TrayIcon> FakeShell::tray(std::string_view id) { return fake_tray(id); }
std::shared_ptr<FakeTray> FakeShell::fake_tray(std::string_view id) {
    std::lock_guard lock(mutex);
    auto it = trays_.find(id);
    return it == trays_.end() ? nullptr : it->second;
}

bool FakeShell::write_clipboard(std::string_view text) {
    record(fmt::format("clipboard {}", text));
    std::lock_guard lock(mutex);
    if (clipboard_fails) return false;
    clipboard = std::string(text);
    return true;
}
Result<void> FakeShell::open_url(std::string_view url) {
    record(fmt::format("open_url {}", url));
    std::lock_guard lock(mutex);
    opened_urls.emplace_back(url);
    return ok();
}
Result<void> FakeShell::register_shortcut(std::string_view accelerator,
                                          std::function<void(platform::ShortcutState)> handler) {
    record(fmt::format("register_shortcut {}", accelerator));
    std::lock_guard lock(mutex);
    // Each attempt is kept with whether it came from the main thread, before the taken check, so a
    // refused registration still appears.
    shortcut_calls.push_back({std::string(accelerator), true, on_main_thread()});
    // An accelerator in taken_shortcuts fails as if another application held it, and no handler is
    // stored.
    if (taken_shortcuts.contains(std::string(accelerator)))
        return make_error(fmt::format("{} is already taken by another application", accelerator));
    // Registering the same accelerator again replaces its handler.
    shortcuts[std::string(accelerator)] = std::move(handler);
    return ok();
}
Result<void> FakeShell::unregister_shortcut(std::string_view accelerator) {
    record(fmt::format("unregister_shortcut {}", accelerator));
    std::lock_guard lock(mutex);
    shortcut_calls.push_back({std::string(accelerator), false, on_main_thread()});
    // Releasing an accelerator that is not registered still succeeds.
    shortcuts.erase(std::string(accelerator));
    return ok();
}
bool FakeShell::is_shortcut_registered(std::string_view accelerator) {
    std::lock_guard lock(mutex);
    return shortcuts.contains(std::string(accelerator));
}
Result<std::optional<std::vector<std::string>>> FakeShell::launch_links() {
    std::lock_guard lock(mutex);
    // Answers the knob as it stands, which by default is a success with no links.
    return launch_links_answer;
}
void FakeShell::on_deep_links(std::function<void(std::vector<std::string>)> handler) {
    record("on_deep_links");
    std::lock_guard lock(mutex);
    deep_link_handler = std::move(handler);
}
Result<bool> FakeShell::autostart_enabled() {
    std::lock_guard lock(mutex);
    return autostart;
}
Result<void> FakeShell::set_autostart(bool enabled) {
    record(fmt::format("set_autostart {}", enabled));
    std::lock_guard lock(mutex);
    // A failing set leaves autostart at its old value.
    if (autostart_fails) return make_error("the autostart folder is read-only");
    autostart = enabled;
    return ok();
}
void FakeShell::exit(int code) {
    record(fmt::format("exit {}", code));
    std::lock_guard lock(mutex);
    // Only records the exit code; the process and the test keep running.
    exit_codes.push_back(code);
}
void FakeShell::restart() {
    record("restart");
    std::lock_guard lock(mutex);
    ++restarts;
}

// Pops one closure at a time under the lock and runs it outside, so a closure may queue more
// through run_on_main without deadlock, and those run in the same drain. Answers how many ran,
// zero on an empty queue.
std::size_t FakeShell::drain_main() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex);
            if (main_queue_.empty()) return ran;
            next = std::move(main_queue_.front());
            main_queue_.pop_front();
        }
        next();
        ++ran;
    }
}

void FakeShell::press_shortcut(const std::string& accelerator, platform::ShortcutState state) {
    std::function<void(platform::ShortcutState)> handler;
    {
        std::lock_guard lock(mutex);
        auto it = shortcuts.find(accelerator);
        if (it == shortcuts.end()) return;
        // The handler is copied and called outside the lock, so it may register or release
        // shortcuts itself; an unregistered accelerator is ignored.
        handler = it->second;
    }
    handler(state);
}

void FakeShell::deliver_links(std::vector<std::string> links) {
    std::function<void(std::vector<std::string>)> handler;
    {
        std::lock_guard lock(mutex);
        handler = deep_link_handler;
    }
    // Links delivered before on_deep_links installs a handler are dropped.
    if (handler) handler(std::move(links));
}

std::vector<std::string> FakeShell::calls_snapshot() {
    std::lock_guard lock(mutex);
    return calls;
}
std::vector<EmittedEvent> FakeShell::events_snapshot() {
    std::lock_guard lock(mutex);
    return events;
}
std::vector<std::string> FakeShell::payloads_of(std::string_view event) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    // Payloads come back in emit order, whatever their target.
    for (const auto& e : events)
        if (e.event == event) out.push_back(e.payload);
    return out;
}
std::vector<ShortcutCall> FakeShell::shortcut_calls_snapshot() {
    std::lock_guard lock(mutex);
    return shortcut_calls;
}
// Clears only the call, shortcut, event and URL logs; knobs, the clipboard, exit codes, restarts,
// registrations and windows stay.
void FakeShell::clear_records() {
    std::lock_guard lock(mutex);
    calls.clear();
    shortcut_calls.clear();
    events.clear();
    opened_urls.clear();
}

}  // namespace zolvik::testing

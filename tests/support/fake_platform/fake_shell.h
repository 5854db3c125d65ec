/*
 * Declares the fake shell, with the windows and tray icons it builds, that tests drive in place of
 * the desktop. Window and tray fakes expose their state as public fields and send each call to the
 * shell's recorder; the shell keeps those records, the knobs that make calls fail and the queue of
 * main-thread closures behind one public mutex. A test sets knobs before the program acts, runs
 * what the program posted with drain_main or drain_until, and reads the logs under the lock
 * through the snapshot methods. press_shortcut, deliver_links and a window's fire play the
 * system's side.
 */
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.h"

namespace zolvik::testing {

//! A window that remembers what was asked of it.
class FakeWindow : public platform::Window {
public:
    // record takes each call's text line; on_destroy gets the label when destroy runs, which the
    // shell uses to forget the window.
    FakeWindow(platform::WindowOptions options, std::function<void(const std::string&)> record,
               std::function<void(const std::string&)> on_destroy);

    std::string label() const override { return options.label; }
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> set_focus() override;
    Result<void> destroy() override;
    Result<bool> is_visible() override;
    Result<bool> is_focused() override;
    Result<double> scale_factor() override;
    Result<void> set_physical_position(std::int64_t x, std::int64_t y) override;
    Result<void> set_logical_size(platform::Size size) override;
    void on_event(std::function<void(const platform::WindowEvent&)> handler) override;
    void set_level(int level) override;
    void set_collection_behavior(std::uint64_t behavior) override;
    void set_sharing_type(int sharing) override;
    int sharing_type() override;
    void set_hides_on_deactivate(bool hides) override;
    void set_ignores_mouse_events(bool ignores) override;
    void set_shape(platform::WindowShape shape) override;
    void set_motion(std::shared_ptr<const platform::MotionSource> source) override;
    void order_front_regardless() override;
    void order_out() override;
    platform::Rect frame() override;
    void set_frame(platform::Rect frame, bool display) override;

    //! Plays a window event to the installed handlers.
    void fire(platform::WindowEventKind kind);

    platform::WindowOptions options;
    bool visible = false;
    bool focused = false;
    bool destroyed = false;
    bool ignores_mouse = false;
    // Empty until set_shape is first called.
    std::optional<platform::WindowShape> shape;
    std::shared_ptr<const platform::MotionSource> motion;
    double scale = 1.0;
    // Empty until set_physical_position is first called.
    std::optional<std::pair<std::int64_t, std::int64_t>> physical_position;
    // Holds both the size from set_logical_size and the whole rect from set_frame.
    platform::Rect current_frame;
    int level = 0;
    std::uint64_t collection_behavior = 0;
    //! The sharing type the program asked for.
    int sharing = 1;
    //! Whether the display server honours that request (the shell's `sharing_honoured` at the build).
    bool sharing_honoured = false;

private:
    std::function<void(const std::string&)> record_;
    std::function<void(const std::string&)> on_destroy_;
    // Every installed handler is kept, and fire calls each one.
    std::vector<std::function<void(const platform::WindowEvent&)>> handlers_;
};

class FakeTray : public platform::TrayIcon {
public:
    FakeTray(platform::TrayOptions options, std::function<void(const std::string&)> record);
    std::string id() const override { return options.id; }
    Result<void> set_image_png(const std::vector<std::uint8_t>& png) override;
    Result<void> set_template(bool is_template) override;
    std::optional<platform::ShellRect> rect() override { return icon_rect; }

    platform::TrayOptions options;
    std::vector<std::uint8_t> image;
    bool is_template = false;
    // Empty by default, so rect() answers nothing until a test sets it.
    std::optional<platform::ShellRect> icon_rect;
    // The handler given to create_tray; the shell only stores it, so a test calls it to play tray
    // events.
    std::function<void(const platform::TrayEvent&)> handler;

private:
    std::function<void(const std::string&)> record_;
};

//! One registration or release of a global shortcut, and whether it was asked on the main thread.
struct ShortcutCall {
    std::string accelerator;
    bool registering = false;
    bool on_main_thread = false;
};

struct EmittedEvent {
    std::string target;  // "*" for every page
    std::string event;
    std::string payload;
};

//! The shell as tests play it: closures queue until `drain_main`, every call is recorded in `calls`.
class FakeShell : public platform::Shell {
public:
    // Must be built on the thread the test treats as main.
    FakeShell();

    bool run_on_main(std::function<void()> closure) override;
    bool on_main_thread() const override;
    void set_accessory_policy() override;
    std::shared_ptr<platform::Window> window(std::string_view label) override;
    Result<std::shared_ptr<platform::Window>> create_window(const platform::WindowOptions& options) override;
    void emit_all(std::string_view event, const std::string& payload_json) override;
    void emit_to(std::string_view label, std::string_view event, const std::string& payload_json) override;
    std::vector<platform::Screen> screens() override;
    platform::Point mouse_location() override;
    Result<void> create_tray(const platform::TrayOptions& options,
                             std::function<void(const platform::TrayEvent&)> handler) override;
    std::shared_ptr<platform::TrayIcon> tray(std::string_view id) override;
    bool write_clipboard(std::string_view text) override;
    Result<void> open_url(std::string_view url) override;
    Result<void> register_shortcut(std::string_view accelerator,
                                   std::function<void(platform::ShortcutState)> handler) override;
    Result<void> unregister_shortcut(std::string_view accelerator) override;
    bool is_shortcut_registered(std::string_view accelerator) override;
    Result<std::optional<std::vector<std::string>>> launch_links() override;
    void on_deep_links(std::function<void(std::vector<std::string>)> handler) override;
    Result<bool> autostart_enabled() override;
    Result<void> set_autostart(bool enabled) override;
    void exit(int code) override;
    void restart() override;
    std::string version() const override { return "0.1.4"; }

    // Playing the system.
    //! Runs the queued main-thread closures (and those they queue) until the queue is empty.
    std::size_t drain_main();
    //! Drains the main-thread queue until `condition` holds; false when `deadline` passed first.
    template <class F>
    bool drain_until(F condition, std::chrono::milliseconds deadline) {
        // Drains, then checks, then reads the clock, sleeping 2 ms between rounds; so even a zero
        // deadline runs one drain and one check, and a condition met on the last round still
        // answers true.
        auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            drain_main();
            if (condition()) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // The state defaults to a press; a release must be passed explicitly.
    void press_shortcut(const std::string& accelerator, platform::ShortcutState state = platform::ShortcutState::Pressed);
    void deliver_links(std::vector<std::string> links);
    std::shared_ptr<FakeWindow> fake_window(std::string_view label);
    std::shared_ptr<FakeTray> fake_tray(std::string_view id);

    // What happened.
    std::vector<std::string> calls_snapshot();
    std::vector<EmittedEvent> events_snapshot();
    std::vector<std::string> payloads_of(std::string_view event);
    std::vector<ShortcutCall> shortcut_calls_snapshot();
    void clear_records();

    // Knobs and records, guarded by `mutex`.
    std::mutex mutex;
    // One text line per call, in order, such as "window <label> show" or "create_tray <id>".
    std::vector<std::string> calls;
    std::vector<EmittedEvent> events;
    std::vector<std::string> opened_urls;
    // Empty until a write succeeds; a failing write leaves it unchanged.
    std::optional<std::string> clipboard;
    bool clipboard_fails = false;
    bool tray_fails = false;
    bool window_build_fails = false;
    //! Whether windows built from now on can be kept out of screen sharing. The X11 backend's never can:
    //! they answer "shareable" (1) whatever was asked, and so do this fake's unless a test says otherwise.
    bool sharing_honoured = false;
    std::vector<int> exit_codes;
    int restarts = 0;
    // Accelerators that register_shortcut refuses, as if another application held them.
    std::set<std::string> taken_shortcuts;
    std::map<std::string, std::function<void(platform::ShortcutState)>> shortcuts;
    std::vector<ShortcutCall> shortcut_calls;
    // By default a success with no links; a test may set an error or a list.
    Result<std::optional<std::vector<std::string>>> launch_links_answer = std::optional<std::vector<std::string>>{};
    // Public so deliver_links can reach it and a test can also call it directly.
    std::function<void(std::vector<std::string>)> deep_link_handler;
    bool autostart = false;
    bool autostart_fails = false;
    // One 1920 by 1080 screen at scale 1.0 by default.
    std::vector<platform::Screen> screen_list = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1055}, 1.0}};
    // The pointer starts at the centre of the default screen.
    platform::Point pointer{960, 540};

private:
    void record(const std::string& call);
    // Closures wait here in posting order until drain_main runs them.
    std::deque<std::function<void()>> main_queue_;
    // std::less<> lets lookups take a string_view label without building a string.
    std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
    std::map<std::string, std::shared_ptr<FakeTray>, std::less<>> trays_;
    // Set once in the constructor; on_main_thread compares the calling thread against it.
    std::thread::id main_thread_;
};

}  // namespace zolvik::testing

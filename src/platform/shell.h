#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/geometry.h"
#include "platform/motion.h"
#include "platform/window_shape.h"
#include "runtime/json.h"
#include "runtime/result.h"

namespace zolvik::platform {

//! What a page window is built with. Sizes and positions are logical points.
struct WindowOptions {
    std::string label;
    std::string page;  // "popover.html", "island.html", "onboarding.html"
    std::string title;
    Size inner_size;
    bool decorations = true;
    bool transparent = false;
    bool resizable = true;
    bool always_on_top = false;
    bool focused = true;
    bool visible = true;
    bool skip_taskbar = false;
    bool shadow = true;
    bool visible_on_all_workspaces = false;
    bool accept_first_mouse = false;
    //! Built as a non-activating floating panel (never takes focus).
    bool panel = false;
};

enum class WindowEventKind { Focused, Unfocused, Moved, Resized, CloseRequested, Destroyed };

struct WindowEvent {
    WindowEventKind kind;
};

//! A webview window. Every call must be made on the main thread (queue it with Shell::run_on_main).
class Window {
public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;

    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<void> destroy() = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_focused() = 0;
    virtual Result<double> scale_factor() = 0;
    virtual Result<void> set_physical_position(std::int64_t x, std::int64_t y) = 0;
    virtual Result<void> set_logical_size(Size size) = 0;
    virtual void on_event(std::function<void(const WindowEvent&)> handler) = 0;

    //! Native window controls used by the island and the popover. The numbers are the desktop's
    //! window level and collection behaviour; backends map them onto what their display server offers.
    virtual void set_level(int level) = 0;
    virtual void set_collection_behavior(std::uint64_t behavior) = 0;
    virtual void set_sharing_type(int sharing) = 0;
    virtual int sharing_type() = 0;
    virtual void set_hides_on_deactivate(bool hides) = 0;
    virtual void set_ignores_mouse_events(bool ignores) = 0;
    //! Shows only `shape` of the window from now on, at whatever size it takes: outside it the desktop
    //! shows and clicks pass through. For windows whose transparent margin cannot be drawn cleanly.
    virtual void set_shape(WindowShape shape) = 0;
    //! Draws `source` over the page, stepped by the window at `kMotionStepsPerSecond` while it shows;
    //! nothing stops it.
    virtual void set_motion(std::shared_ptr<const MotionSource> source) = 0;
    virtual void order_front_regardless() = 0;
    virtual void order_out() = 0;
    //! Frame in bottom-left-origin global coordinates (points).
    virtual Rect frame() = 0;
    virtual void set_frame(Rect frame, bool display) = 0;
};

struct TrayOptions {
    std::string id;
    std::string tooltip;
    std::vector<std::uint8_t> png;
    bool template_image = false;
    //! The template image as a one-colour SVG icon, which a panel repaints in its own text colour;
    //! empty when there is none and the PNG serves as it is.
    std::string symbolic_svg;
    //! One-item menu: its text and accelerator.
    std::string menu_item_id;
    std::string menu_item_text;
    std::string menu_item_accelerator;
};

enum class TrayEventKind { LeftUp, LeftDown, RightUp, RightDown, MenuItem };

struct TrayEvent {
    TrayEventKind kind;
    std::optional<ShellRect> icon_rect;
    std::string menu_item_id;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual std::string id() const = 0;
    virtual Result<void> set_image_png(const std::vector<std::uint8_t>& png) = 0;
    virtual Result<void> set_template(bool is_template) = 0;
    virtual std::optional<ShellRect> rect() = 0;
};

enum class ShortcutState { Pressed, Released };

//! The webview application shell and its plug-ins.
class Shell {
public:
    virtual ~Shell() = default;

    // Main thread.
    //! Queues a closure on the main thread; false when the loop is gone.
    virtual bool run_on_main(std::function<void()> closure) = 0;
    virtual bool on_main_thread() const = 0;
    virtual void set_accessory_policy() = 0;

    // Windows.
    virtual std::shared_ptr<Window> window(std::string_view label) = 0;
    virtual Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) = 0;

    // Events to pages: payload as JSON text.
    virtual void emit_all(std::string_view event, const std::string& payload_json) = 0;
    virtual void emit_to(std::string_view label, std::string_view event, const std::string& payload_json) = 0;

    // Screens and pointer (bottom-left origin).
    virtual std::vector<Screen> screens() = 0;
    virtual Point mouse_location() = 0;

    // Tray.
    virtual Result<void> create_tray(const TrayOptions& options, std::function<void(const TrayEvent&)> handler) = 0;
    virtual std::shared_ptr<TrayIcon> tray(std::string_view id) = 0;

    // Plug-ins.
    virtual bool write_clipboard(std::string_view text) = 0;
    virtual Result<void> open_url(std::string_view url) = 0;
    //! Global shortcut; the accelerator uses the "Alt+Shift+R" form. An error means the key is taken.
    virtual Result<void> register_shortcut(std::string_view accelerator,
                                           std::function<void(ShortcutState)> handler) = 0;
    virtual Result<void> unregister_shortcut(std::string_view accelerator) = 0;
    virtual bool is_shortcut_registered(std::string_view accelerator) = 0;
    //! Links that came with the launch: nothing when unknown, an error when unreadable.
    virtual Result<std::optional<std::vector<std::string>>> launch_links() = 0;
    //! Links that arrive later (the desktop's URL handler, a second launch).
    virtual void on_deep_links(std::function<void(std::vector<std::string>)> handler) = 0;
    virtual Result<bool> autostart_enabled() = 0;
    virtual Result<void> set_autostart(bool enabled) = 0;

    // Application.
    virtual void exit(int code) = 0;
    virtual void restart() = 0;
    virtual std::string version() const = 0;
};

}  // namespace zolvik::platform

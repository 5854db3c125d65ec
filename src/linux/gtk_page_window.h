#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "linux/page_event_scripts.h"
#include "platform/shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitSettings WebKitSettings;

namespace zolvik::platform {

class GtkShell;
class GtkMotionLayer;

//! A GTK window holding one webview on the shell's page scheme, with its own script-message channel so
//! that every call is known to come from this window.
class GtkPageWindow : public Window {
public:
    //! `related` shares its web process with the new view (all pages in one process).
    static Result<std::shared_ptr<GtkPageWindow>> create(GtkShell& shell, const WindowOptions& options,
                                                         WebKitWebContext* context, WebKitSettings* settings,
                                                         WebKitWebView* related);
    ~GtkPageWindow() override;

    std::string label() const override { return options_.label; }
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> set_focus() override;
    Result<void> destroy() override;
    Result<bool> is_visible() override;
    Result<bool> is_focused() override;
    Result<double> scale_factor() override;
    Result<void> set_physical_position(std::int64_t x, std::int64_t y) override;
    Result<void> set_logical_size(Size size) override;
    void on_event(std::function<void(const WindowEvent&)> handler) override;
    void set_level(int level) override;
    void set_collection_behavior(std::uint64_t behavior) override;
    void set_sharing_type(int sharing) override;
    int sharing_type() override;
    void set_hides_on_deactivate(bool hides) override;
    void set_ignores_mouse_events(bool ignores) override;
    void set_shape(WindowShape shape) override;
    void set_motion(std::shared_ptr<const MotionSource> source) override;
    void order_front_regardless() override;
    void order_out() override;
    Rect frame() override;
    void set_frame(Rect frame, bool display) override;

    //! Turns the window into an ordinary one: decorated, in the task bar, placed by the window manager,
    //! not kept above, and open until closed (losing focus is not reported).
    void make_ordinary();

    //! Runs a script in the page; dropped when the window is gone.
    void evaluate(const std::string& script);
    //! Hands an event to the page's listeners; dropped when the window is gone.
    void emit(std::string_view event, const std::string& payload_json);
    WebKitWebView* view() const { return view_; }
    GtkShell& shell() { return shell_; }
    GtkWidget* widget() const { return window_; }

    // Signal trampolines.
    void fire(WindowEventKind kind);
    void focus_lost();
    void pop_up_closed();
    void widget_destroyed();
    void configured();
    void page_committed() { event_scripts_.forget(); }

private:
    GtkPageWindow(GtkShell& shell, WindowOptions options);
    Result<void> alive() const;
    void move_to(double x, double y);
    void resize_to(double width, double height);
    void hold_size(int width, int height);
    void apply_shape();
    void cut_shape(int width, int height);
    void watch_pop_up(GtkWidget* pop_up);
    void forget_pop_up();

    GtkShell& shell_;
    WindowOptions options_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::vector<std::function<void(const WindowEvent&)>> handlers_;
    //! Top-left-origin frame in logical points, as last asked for or reported.
    Rect frame_;
    bool ordinary_ = false;
    //! The person cannot resize it; only the program does.
    bool fixed_size_ = false;
    std::optional<WindowShape> shape_;
    //! The window size the shape was last cut for.
    std::optional<std::pair<int, int>> shaped_size_;
    std::unique_ptr<GtkMotionLayer> motion_;
    //! The own pop-up open while the window kept the X focus, and its unmap handler.
    GtkWidget* pop_up_ = nullptr;
    unsigned long pop_up_unmapped_ = 0;
    //! Main thread only, as the emits are.
    PageEventScripts event_scripts_;
};

}  // namespace zolvik::platform

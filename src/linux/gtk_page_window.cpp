#include "linux/gtk_page_window.h"

#include <algorithm>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstring>

#include "linux/gtk_motion_layer.h"
#include "linux/gtk_shell.h"
#include "linux/own_pop_ups.h"

namespace zolvik::platform {
namespace {

bool is_web_link(std::string_view uri) {
    for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
        if (uri.starts_with(scheme)) return true;
    }
    return false;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkPageWindow*>(self)->fire(WindowEventKind::Focused);
    return FALSE;
}
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkPageWindow*>(self)->focus_lost();
    return FALSE;
}
void on_pop_up_unmapped(GtkWidget*, gpointer self) { static_cast<GtkPageWindow*>(self)->pop_up_closed(); }
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkPageWindow*>(self)->configured();
    return FALSE;
}
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkPageWindow*>(self)->fire(WindowEventKind::CloseRequested);
    return FALSE;  // let GTK destroy the window
}
void on_destroy(GtkWidget*, gpointer self) { static_cast<GtkPageWindow*>(self)->widget_destroyed(); }

// Our pages stay in the window; web, mail and telephone links the person clicks go to the desktop's
// default handler, and every other navigation away is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer shell) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri ? uri : "";
    const std::string ours = std::string(GtkShell::kPageScheme) + "://";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.starts_with(ours)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        webkit_navigation_action_get_mouse_button(action) == 1 && is_web_link(target)) {
        (void)static_cast<GtkShell*>(shell)->open_url(target);
    }
    return TRUE;
}

struct CallContext {
    JSCContext* js;
    WebKitScriptMessageReply* reply;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer self) {
    auto* window = static_cast<GtkPageWindow*>(self);
    char* text = jsc_value_to_json(value, 0);
    std::string message = text ? text : "null";
    g_free(text);
    auto* call = new CallContext{JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                                 webkit_script_message_reply_ref(reply)};
    window->shell().handle_page_call(window->label(), message, [call](Result<std::string> answer) {
        if (answer) {
            JSCValue* result = jsc_value_new_from_json(call->js, answer.value().c_str());
            if (!result) result = jsc_value_new_null(call->js);
            webkit_script_message_reply_return_value(call->reply, result);
            g_object_unref(result);
        } else {
            webkit_script_message_reply_return_error_message(call->reply, answer.error().c_str());
        }
        webkit_script_message_reply_unref(call->reply);
        g_object_unref(call->js);
        delete call;
    });
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // From here on scripts run in the new document, which has none of the old one's kept texts.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkPageWindow*>(self)->page_committed();
}

}  // namespace

Result<std::shared_ptr<GtkPageWindow>> GtkPageWindow::create(GtkShell& shell, const WindowOptions& options,
                                                              WebKitWebContext* context, WebKitSettings* settings,
                                                              WebKitWebView* related) {
    std::shared_ptr<GtkPageWindow> self(new GtkPageWindow(shell, options));
    auto* content = webkit_user_content_manager_new();
    GObject* view = nullptr;
    if (related) {
        view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                     "user-content-manager", content, nullptr));
    } else {
        view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                     "user-content-manager", content, nullptr));
    }
    g_object_unref(content);
    if (!view) return make_error("the webview could not be built");
    self->view_ = WEBKIT_WEB_VIEW(view);
    g_signal_connect(content, "script-message-with-reply-received::zolvik", G_CALLBACK(on_script_message),
                     self.get());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "zolvik", nullptr)) {
        gtk_widget_destroy(GTK_WIDGET(view));
        return make_error("the page bridge could not be registered");
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), self.get());

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    self->window_ = window;
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window), options.decorations && !options.panel);
    // A window the person may not resize still follows the sizes its page asks for. GTK sizes a window
    // that is not resizable to at least the web view's natural size, which never shrinks, so such a
    // window stays resizable for the program and is held to one size by equal minimum and maximum hints.
    self->fixed_size_ = !(options.resizable && !options.panel);
    gtk_window_set_keep_above(GTK_WINDOW(window), options.always_on_top);
    bool skip = options.skip_taskbar || options.panel || shell.accessory();
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), skip);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), skip);
    if (options.visible_on_all_workspaces) gtk_window_stick(GTK_WINDOW(window));
    // A window built unfocused takes focus only when asked later; a panel never takes it.
    gtk_window_set_focus_on_map(GTK_WINDOW(window), options.focused && !options.panel);
    if (options.panel) {
        gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
        // Window managers keep notifications above full-screen windows, where a floating panel belongs.
        gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    }
    if (options.transparent || options.panel) {
        GdkScreen* screen = gtk_widget_get_screen(window);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
        gtk_widget_set_app_paintable(window, TRUE);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(self->view_, &clear);
    }
    auto width = static_cast<int>(std::lround(options.inner_size.width));
    auto height = static_cast<int>(std::lround(options.inner_size.height));
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    if (self->fixed_size_) self->hold_size(width, height);
    self->frame_ = {0, 0, options.inner_size.width, options.inner_size.height};
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));

    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), self.get());
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), self.get());
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), self.get());
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), self.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), self.get());
    gtk_widget_realize(window);

    std::string uri = std::string(GtkShell::kPageScheme) + "://localhost/" + options.page;
    webkit_web_view_load_uri(self->view_, uri.c_str());
    if (options.visible) {
        gtk_widget_show(window);
        if (options.focused && !options.panel) gtk_window_present(GTK_WINDOW(window));
    }
    return self;
}

GtkPageWindow::GtkPageWindow(GtkShell& shell, WindowOptions options) : shell_(shell), options_(std::move(options)) {}

GtkPageWindow::~GtkPageWindow() {
    forget_pop_up();
    motion_.reset();
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        if (view_) {
            g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
            g_signal_handlers_disconnect_by_data(view_, this);
        }
        gtk_widget_destroy(window_);
    }
}

Result<void> GtkPageWindow::alive() const {
    if (!window_) return make_error("the window is gone");
    return ok();
}

void GtkPageWindow::fire(WindowEventKind kind) {
    if (ordinary_ && kind == WindowEventKind::Unfocused) return;
    auto handlers = handlers_;
    for (auto& handler : handlers) handler(WindowEvent{kind});
}

// The page's own pop-up (a <select> list) takes the keyboard while it is open: that is no focus loss.
// The loss counts when the pop-up closes and the focus went elsewhere meanwhile.
void GtkPageWindow::focus_lost() {
    if (GtkWidget* pop_up = own_pop_up_holding_focus(window_)) {
        watch_pop_up(pop_up);
        return;
    }
    fire(WindowEventKind::Unfocused);
}

void GtkPageWindow::watch_pop_up(GtkWidget* pop_up) {
    if (pop_up == pop_up_) return;
    forget_pop_up();
    pop_up_ = pop_up;
    g_object_add_weak_pointer(G_OBJECT(pop_up_), reinterpret_cast<gpointer*>(&pop_up_));
    pop_up_unmapped_ = g_signal_connect(pop_up_, "unmap", G_CALLBACK(on_pop_up_unmapped), this);
}

void GtkPageWindow::forget_pop_up() {
    if (!pop_up_) return;
    g_signal_handler_disconnect(pop_up_, pop_up_unmapped_);
    g_object_remove_weak_pointer(G_OBJECT(pop_up_), reinterpret_cast<gpointer*>(&pop_up_));
    pop_up_ = nullptr;
}

void GtkPageWindow::pop_up_closed() {
    forget_pop_up();
    if (window_ && !holds_x_focus(window_)) fire(WindowEventKind::Unfocused);
}

void GtkPageWindow::widget_destroyed() {
    if (!window_) return;
    forget_pop_up();
    motion_.reset();
    if (view_) {
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
        g_signal_handlers_disconnect_by_data(view_, this);
    }
    g_signal_handlers_disconnect_by_data(window_, this);
    window_ = nullptr;
    view_ = nullptr;
    fire(WindowEventKind::Destroyed);
    shell_.forget_window(options_.label);
}

// The size is ours to set, so only a move (a drag by the person) is taken from the server; a late event
// that still carries an older size says nothing about where the window is now.
void GtkPageWindow::configured() {
    if (!window_) return;
    apply_shape();
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    if (width != std::lround(frame_.width) || height != std::lround(frame_.height)) return;
    if (x == frame_.x && y == frame_.y) return;
    frame_.x = x;
    frame_.y = y;
    fire(WindowEventKind::Moved);
}

Result<void> GtkPageWindow::show() {
    if (auto a = alive(); !a) return a;
    gtk_widget_show(window_);
    return ok();
}

Result<void> GtkPageWindow::hide() {
    if (auto a = alive(); !a) return a;
    gtk_widget_hide(window_);
    return ok();
}

Result<void> GtkPageWindow::set_focus() {
    if (auto a = alive(); !a) return a;
    GdkWindow* native = gtk_widget_get_window(window_);
    guint32 time = native && GDK_IS_X11_WINDOW(native) ? gdk_x11_get_server_time(native) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(window_), time);
    return ok();
}

Result<void> GtkPageWindow::destroy() {
    if (auto a = alive(); !a) return a;
    gtk_widget_destroy(window_);  // the destroy signal forgets the window
    return ok();
}

Result<bool> GtkPageWindow::is_visible() {
    if (auto a = alive(); !a) return std::move(a).take_error();
    return static_cast<bool>(gtk_widget_get_visible(window_));
}

Result<bool> GtkPageWindow::is_focused() {
    if (auto a = alive(); !a) return std::move(a).take_error();
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window_)));
}

Result<double> GtkPageWindow::scale_factor() {
    if (auto a = alive(); !a) return std::move(a).take_error();
    return static_cast<double>(gtk_widget_get_scale_factor(window_));
}

void GtkPageWindow::move_to(double x, double y) {
    frame_.x = std::round(x);
    frame_.y = std::round(y);
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(frame_.x), static_cast<int>(frame_.y));
}

void GtkPageWindow::resize_to(double width, double height) {
    frame_.width = width;
    frame_.height = height;
    int w = static_cast<int>(std::lround(width));
    int h = static_cast<int>(std::lround(height));
    if (fixed_size_) hold_size(w, h);
    if (shape_) {
        int now_width = 0, now_height = 0;
        gtk_window_get_size(GTK_WINDOW(window_), &now_width, &now_height);
        cut_shape(std::min(now_width, w), std::min(now_height, h));
    }
    gtk_window_resize(GTK_WINDOW(window_), w, h);
}

void GtkPageWindow::set_shape(WindowShape shape) {
    shape_ = shape;
    shaped_size_.reset();
    apply_shape();
}

void GtkPageWindow::set_motion(std::shared_ptr<const MotionSource> source) {
    if (!window_ || !view_) return;
    if (!motion_) {
        if (!source) return;
        motion_ = std::make_unique<GtkMotionLayer>(GTK_WIDGET(view_));
    }
    motion_->set_source(std::move(source));
}

// The shape follows the size the window has, which lags the size asked for. While a resize is on its way
// the shape fits both sizes (the smaller in each dimension), so neither the old frame nor the new one
// shows past the pill; the size the window then reports replaces it. It is cut once per size change,
// never while the page animates.
void GtkPageWindow::apply_shape() {
    if (!window_ || !shape_) return;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    cut_shape(width, height);
}

void GtkPageWindow::cut_shape(int width, int height) {
    GdkWindow* native = gtk_widget_get_window(window_);
    if (!native || !shape_) return;
    if (shaped_size_ == std::pair{width, height}) return;
    shaped_size_ = std::pair{width, height};
    cairo_region_t* region = cairo_region_create();
    for (const auto& row : shape_rows(*shape_, {double(width), double(height)})) {
        cairo_rectangle_int_t span{row.begin, row.y, row.end - row.begin, 1};
        cairo_region_union_rectangle(region, &span);
    }
    gdk_window_shape_combine_region(native, region, 0, 0);
    cairo_region_destroy(region);
}

void GtkPageWindow::hold_size(int width, int height) {
    GdkGeometry hints{};
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

Result<void> GtkPageWindow::set_physical_position(std::int64_t x, std::int64_t y) {
    if (auto a = alive(); !a) return a;
    double scale = gtk_widget_get_scale_factor(window_);
    move_to(static_cast<double>(x) / scale, static_cast<double>(y) / scale);
    return ok();
}

Result<void> GtkPageWindow::set_logical_size(Size size) {
    if (auto a = alive(); !a) return a;
    resize_to(size.width, size.height);
    return ok();
}

void GtkPageWindow::on_event(std::function<void(const WindowEvent&)> handler) {
    handlers_.push_back(std::move(handler));
}

// X11 has no window levels: anything above the normal level is kept above other windows.
void GtkPageWindow::set_level(int level) {
    if (window_ && !ordinary_) gtk_window_set_keep_above(GTK_WINDOW(window_), level > 0);
}

void GtkPageWindow::set_collection_behavior(std::uint64_t behavior) {
    if (!window_ || ordinary_) return;
    if (behavior & 1) gtk_window_stick(GTK_WINDOW(window_));
    if (behavior & 64) {
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), TRUE);
    }
}

// X11 offers no way to keep one window out of another client's screen grab, so the sharing type
// stays "read only" whatever is asked.
void GtkPageWindow::set_sharing_type(int) {}
int GtkPageWindow::sharing_type() { return 1; }

// GTK windows never hide when the program loses focus.
void GtkPageWindow::set_hides_on_deactivate(bool) {}

void GtkPageWindow::set_ignores_mouse_events(bool ignores) {
    if (!window_) return;
    gtk_widget_realize(window_);
    GdkWindow* native = gtk_widget_get_window(window_);
    if (!native) return;
    if (ignores) {
        cairo_region_t* empty = cairo_region_create();
        gdk_window_input_shape_combine_region(native, empty, 0, 0);
        cairo_region_destroy(empty);
    } else {
        gdk_window_input_shape_combine_region(native, nullptr, 0, 0);
    }
}

void GtkPageWindow::order_front_regardless() {
    if (!window_) return;
    gtk_widget_show(window_);
    if (GdkWindow* native = gtk_widget_get_window(window_)) gdk_window_raise(native);
}

void GtkPageWindow::order_out() {
    if (window_) gtk_widget_hide(window_);
}

Rect GtkPageWindow::frame() {
    double desktop = shell_.desktop_height();
    return {frame_.x, desktop - (frame_.y + frame_.height), frame_.width, frame_.height};
}

void GtkPageWindow::set_frame(Rect frame, bool) {
    if (!window_) return;
    double desktop = shell_.desktop_height();
    resize_to(frame.width, frame.height);
    move_to(frame.x, desktop - (frame.y + frame.height));
}

// With no tray icon to open it again, a card that hid on focus loss would leave the program unreachable.
void GtkPageWindow::make_ordinary() {
    ordinary_ = true;
    if (!window_) return;
    gtk_window_set_decorated(GTK_WINDOW(window_), TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(window_), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), FALSE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), FALSE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
}

void GtkPageWindow::emit(std::string_view event, const std::string& payload_json) {
    if (view_) evaluate(event_scripts_.script(event, payload_json));
}

void GtkPageWindow::evaluate(const std::string& script) {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

}  // namespace zolvik::platform

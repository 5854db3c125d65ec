#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/page_menu.h"
#include "platform/shell.h"

namespace zolvik::platform {

//! One page file as the shell serves it.
struct PageAsset {
    std::string body;
    std::string content_type;
};

//! Finds a page file by its path from the pages' origin ("/popover.html"); nothing when unknown.
using AssetLookup = std::function<std::optional<PageAsset>(std::string_view path)>;

//! A page's command: the calling window's label, the name and the argument object. Nothing when the
//! name is not a command; an error text is sent back to the page as the call's failure.
using CommandHandler =
    std::function<std::optional<Result<Json>>(std::string_view label, std::string_view name, const Json& args)>;

//! An exit request (no code when the last window closed); answers true to let it through.
using ExitRequestHandler = std::function<bool(std::optional<int> code)>;

struct GtkShellOptions {
    AssetLookup assets;
    //! Sent with every page as its Content-Security-Policy header.
    std::string content_security_policy;
    std::string version;
    //! Links given on the command line of this launch.
    std::vector<std::string> launch_links;
    //! The program as read at start: the path an update swaps the new program into, so an entry that
    //! names it stays valid after the swap. Empty when it could not be read.
    std::filesystem::path program;
    //! Whether the window labelled `label` may use the shell's own page service `command`.
    std::function<bool(std::string_view command, std::string_view label)> shell_command_allowed;
    //! The window a left click on the tray icon opens. When no tray on the desktop shows the icon, it is
    //! opened at start as an ordinary window, so the program can still be reached.
    std::string tray_window_label;
};

class GtkPageWindow;
class DesktopTray;

//! The shell on GTK 3 and WebKitGTK: page windows on a private URI scheme, the script-message bridge,
//! the tray icon, the clipboard, the URL opener, global shortcuts and the main loop. Build it on the
//! thread that runs the loop, after GTK is initialised.
class GtkShell : public Shell {
public:
    //! The private scheme the pages are served from.
    static constexpr const char* kPageScheme = "zolvik-app";
    //! The exit code of a restart: the largest signed 32-bit value.
    static constexpr int kRestartCode = 0x7fffffff;

    explicit GtkShell(GtkShellOptions options);
    ~GtkShell() override;

    void set_command_handler(CommandHandler handler);
    void set_exit_request_handler(ExitRequestHandler handler);

    //! Runs the main loop until an exit request is let through; answers its exit code.
    int run_loop();
    //! Ends the shell on the main thread after its loop: the windows, the tray and the web context go,
    //! and from then on it takes no work (closures for the main thread are dropped, events go nowhere,
    //! no window is built). The object stays valid for threads that still hold it.
    void close();
    //! True once a restart was asked for: the caller starts the program again after the loop.
    bool restart_requested() const { return restart_requested_.load(); }
    //! The number of page windows alive.
    std::size_t window_count();
    //! Delivers links from a second launch or the desktop's URL handler to the registered handler.
    void deliver_links(std::vector<std::string> links);
    //! A global shortcut fired (keybinder's key text).
    void fire_shortcut(std::string_view keystring);

    bool run_on_main(std::function<void()> closure) override;
    bool on_main_thread() const override;
    void set_accessory_policy() override;
    std::shared_ptr<Window> window(std::string_view label) override;
    Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) override;
    void emit_all(std::string_view event, const std::string& payload_json) override;
    void emit_to(std::string_view label, std::string_view event, const std::string& payload_json) override;
    std::vector<Screen> screens() override;
    Point mouse_location() override;
    Result<void> create_tray(const TrayOptions& options, std::function<void(const TrayEvent&)> handler) override;
    std::shared_ptr<TrayIcon> tray(std::string_view id) override;
    bool write_clipboard(std::string_view text) override;
    Result<void> open_url(std::string_view url) override;
    Result<void> register_shortcut(std::string_view accelerator, std::function<void(ShortcutState)> handler) override;
    Result<void> unregister_shortcut(std::string_view accelerator) override;
    bool is_shortcut_registered(std::string_view accelerator) override;
    Result<std::optional<std::vector<std::string>>> launch_links() override;
    void on_deep_links(std::function<void(std::vector<std::string>)> handler) override;
    Result<bool> autostart_enabled() override;
    Result<void> set_autostart(bool enabled) override;
    void exit(int code) override;
    void restart() override;
    std::string version() const override { return options_.version; }

    // Used by the page windows.
    void handle_page_call(const std::string& label, const std::string& message_json,
                          std::function<void(Result<std::string>)> reply);
    std::optional<PageAsset> page_asset(std::string_view path) const;
    const std::string& content_security_policy() const { return options_.content_security_policy; }
    void forget_window(const std::string& label);
    bool accessory() const { return accessory_; }
    //! The height of the whole desktop in logical points (for the bottom-left coordinates).
    double desktop_height();
    struct Impl;

private:
    void ensure_web_context();
    //! Pops the menu up in the window `label`, its top-left corner at the menu's anchor when it has one;
    //! answers the chosen item's id, or null once it closed or could not open.
    void show_menu(const std::string& label, PageMenu menu, std::function<void(Result<std::string>)> reply);
    void start_dragging(const std::string& label);
    //! Opens the tray's window as an ordinary one when no tray host showed the icon.
    void check_tray_shown();

    GtkShellOptions options_;
    std::unique_ptr<Impl> impl_;
    std::thread::id main_thread_;
    std::atomic<bool> loop_running_{false};
    std::atomic<bool> loop_finished_{false};
    std::atomic<bool> closed_{false};
    std::atomic<bool> restart_requested_{false};
    int exit_code_ = 0;
    bool accessory_ = false;

    std::mutex windows_mutex_;
    std::map<std::string, std::shared_ptr<GtkPageWindow>, std::less<>> windows_;
    std::shared_ptr<DesktopTray> tray_;
    std::function<void(const TrayEvent&)> tray_handler_;
    unsigned tray_check_ = 0;
    bool tray_unreachable_ = false;
    CommandHandler command_handler_;
    ExitRequestHandler exit_handler_;
    std::mutex links_mutex_;
    std::function<void(std::vector<std::string>)> links_handler_;
    std::map<std::string, std::function<void(ShortcutState)>, std::less<>> shortcuts_;
};

//! Ends a shell whose loop has returned (`close`), keeping the object itself until the process ends.
void retire_shell(std::unique_ptr<GtkShell> shell);

}  // namespace zolvik::platform

/*
 * Creates the tray icon with its one-item menu and routes its events. Menu picks go to
 * on_menu_event, which quits on the quit item. Other events go to on_tray_event, which toggles the
 * popover on a left-button release. The handler holds the App weakly, so events that arrive after
 * it is gone are ignored.
 */
#include "app/tray_menu.h"

#include "app/popover.h"
#include "app/startup_steps.h"
#include "app/tray_images.h"
#include "platform/shell.h"

namespace zolvik {

Result<void> build_tray(const AppHandle& app) {
    platform::TrayOptions options;
    options.id = kTrayId;
    options.tooltip = kProductName;
    options.png = tray_image_png(false);
    // The idle PNG is marked as a template, matching set_tray_phase for the idle state.
    options.template_image = true;
    options.symbolic_svg = tray_symbolic_svg();
    options.menu_item_id = kQuitItemId;
    options.menu_item_text = "Quit Zolvik";
    options.menu_item_accelerator = "CmdOrCtrl+Q";
    std::weak_ptr<App> weak = app;
    return app->shell->create_tray(options, [weak](const platform::TrayEvent& event) {
        auto strong = weak.lock();
        if (!strong) return;
        if (event.kind == platform::TrayEventKind::MenuItem) {
            on_menu_event(strong, event.menu_item_id);
        } else {
            on_tray_event(strong, event);
        }
    });
}

void on_tray_event(const AppHandle& app, const platform::TrayEvent& event) {
    if (event.kind != platform::TrayEventKind::LeftUp) return;
    if (auto window = app->shell->window("popover")) {
        auto visible = window->is_visible();
        // A window whose visibility cannot be read counts as hidden, so the popover is shown.
        if (visible && visible.value()) {
            hide_popover(app);
            return;
        }
    }
    show_popover(app, event.icon_rect);
}

void on_menu_event(const AppHandle& app, std::string_view item_id) {
    if (item_id == kQuitItemId) handle_quit_request(app);
}

std::shared_ptr<platform::TrayIcon> find_tray_icon(App& app) { return app.shell ? app.shell->tray(kTrayId) : nullptr; }

}  // namespace zolvik

/*
 * Drives the onboarding window and the permission commands its page sends. show_onboarding builds
 * or refocuses the window on the main thread, starts a loop that republishes permissions while the
 * window exists, and routes the window's focus events here. A screen capture request bumps a
 * shared generation counter and starts a delayed check. Either that check, or the window regaining
 * focus after being left while screen access was missing, marks a relaunch due once.
 */
#include "app/onboarding.h"

#include "state/controller.h"
#include "app/popover.h"
#include "state/settings.h"
#include "app/shell_hooks.h"
#include "app/startup_steps.h"
#include "platform/permissions.h"
#include "platform/shell.h"
#include "runtime/log.h"

namespace zolvik {
namespace {

constexpr const char* kOnboardingTarget = "zolvik_desktop_lib::onboarding";

platform::WindowOptions onboarding_options() {
    platform::WindowOptions options;
    options.label = kOnboardingLabel;
    options.page = "onboarding.html";
    options.title = "Welcome to Zolvik";
    options.inner_size = {460, 660};
    options.resizable = false;
    options.focused = true;
    return options;
}

bool onboarding_window_exists(App& app) { return app.shell && app.shell->window(kOnboardingLabel) != nullptr; }

void refresh_if_ready(App& app) {
    if (auto ctl = app.controller()) refresh_permissions(*ctl);
}

// Linux has no privacy panes to send the person to; the backend only notes the request.
void open_privacy_pane(App& app, std::string_view pane) {
    if (app.permissions) app.permissions->open_privacy_settings(pane);
}

Task<void> popover_follow_up(AppHandle app) {
    co_await sleep_for(app->onboarding_popover_delay);
    show_popover(app, std::nullopt);
}

}  // namespace

void show_onboarding(const AppHandle& app) {
    if (!app->shell) return;
    auto& shell = *app->shell;
    // Window work has to happen on the main thread, so a call from another thread requeues the
    // whole call there.
    if (!shell.on_main_thread()) {
        shell.run_on_main([app] { show_onboarding(app); });
        return;
    }
    // A second call only shows and focuses the existing window; the watch loop and the event
    // handler are not started again.
    if (auto existing = shell.window(kOnboardingLabel)) {
        (void)existing->show();
        (void)existing->set_focus();
        return;
    }
    auto built = shell.create_window(onboarding_options());
    if (!built) {
        log::target("zolvik_desktop_lib::ui")->error("[zolvik/ui] onboarding: {}", built.error());
        return;
    }
    auto window = built.value();
    (void)window->set_focus();
    spawn(kOnboardingTarget, watch_onboarding_permissions(app));
    std::weak_ptr<App> weak = app;
    window->on_event([weak](const platform::WindowEvent& event) {
        if (auto strong = weak.lock()) on_onboarding_window_event(strong, event);
    });
}

Task<void> watch_onboarding_permissions(AppHandle app) {
    // The window's existence is checked before each pass, so the loop ends within one period after
    // the window closes.
    while (onboarding_window_exists(*app)) {
        refresh_if_ready(*app);
        co_await sleep_for(app->permission_watch_period);
    }
}

Task<void> watch_screen_permission(AppHandle app, std::uint64_t generation) {
    co_await sleep_for(app->screen_check_delay);
    // Only the latest request's check may act. Example: two requests produce generations 1 and 2,
    // and the first check returns without doing anything.
    if (app->flags.screen_check_generation.load() != generation) co_return;
    if (!app->permissions || app->permissions->screen_capture_preflight()) co_return;
    if (auto ctl = app->controller()) mark_relaunch_due(*ctl);
}

void on_onboarding_window_event(const AppHandle& app, const platform::WindowEvent& event) {
    using Kind = platform::WindowEventKind;
    if (event.kind != Kind::Focused && event.kind != Kind::Unfocused) return;
    auto ctl = app->controller();
    if (!ctl) return;
    auto copy = ctl->snapshot_locked();
    auto& pending = app->flags.left_while_screen_pending;
    // Without a screen request, focus events only clear any stale pending mark.
    if (!copy.screen_requested) {
        if (event.kind == Kind::Focused) pending.exchange(0);
        return;
    }
    if (event.kind == Kind::Unfocused) {
        // Leaving the window while screen access is still missing arms the pending mark.
        if (!copy.screen_permission) pending.store(1);
        return;
    }
    // On refocus the mark is consumed atomically; if it was set and access is still missing, a
    // relaunch is marked due.
    if (pending.exchange(0) == 1 && !copy.screen_permission) mark_relaunch_due(*ctl);
}

void mark_relaunch_due(Controller& ctl) {
    // Only the first call publishes; later calls find the flag already set and change nothing.
    ctl.publish_if([](Snapshot& s) {
        if (s.relaunch_due) return false;
        s.relaunch_due = true;
        return true;
    });
}

Json request_mic_command(const AppHandle& app, const std::shared_ptr<Controller>&, const Json&) {
    if (!app->permissions) return nullptr;
    // NotDetermined asks the system. Denied or Restricted opens the microphone privacy pane and
    // refreshes. Authorized and any other status only refresh.
    switch (app->permissions->mic_authorization()) {
        case platform::MicAuthorization::NotDetermined: {
            // The answer may come on any thread; whatever it is, the published state follows it.
            AppHandle held = app;
            app->permissions->request_mic([held](bool) { refresh_if_ready(*held); });
            break;
        }
        case platform::MicAuthorization::Denied:
        case platform::MicAuthorization::Restricted:
            open_privacy_pane(*app, "microphone");
            refresh_if_ready(*app);
            break;
        default: refresh_if_ready(*app); break;
    }
    return nullptr;
}

Json request_screen_command(const AppHandle& app, const std::shared_ptr<Controller>&, const Json&) {
    // The request is stored in the settings and published before the system is asked, so both the
    // page and later runs see it.
    auto settings = load_settings(*app);
    settings.screen_requested = true;
    save_settings(*app, settings);
    if (auto ctl = app->controller()) ctl->publish([](Snapshot& s) { s.screen_requested = true; });
    if (app->permissions && !app->permissions->request_screen_capture()) open_privacy_pane(*app, "screen");
    // fetch_add returns the old value, so adding one gives this request's own generation.
    auto generation = app->flags.screen_check_generation.fetch_add(1) + 1;
    spawn(kOnboardingTarget, watch_screen_permission(app, generation));
    return nullptr;
}

Json set_open_at_login_command(const AppHandle& app, const std::shared_ptr<Controller>&, const Json& args) {
    bool on = args.at("on").get<bool>();
    if (app->shell) {
        // A failure to change autostart is only logged; the refresh that follows publishes
        // whatever the shell reports.
        if (auto changed = app->shell->set_autostart(on); !changed)
            log::target(kOnboardingTarget)->warn("[zolvik/onboarding] open at login: {}", changed.error());
    }
    refresh_if_ready(*app);
    return nullptr;
}

Json finish_onboarding_command(const AppHandle& app, const std::shared_ptr<Controller>&, const Json&) {
    auto settings = load_settings(*app);
    settings.onboarded = true;
    save_settings(*app, settings);
    if (app->shell) {
        if (auto window = app->shell->window(kOnboardingLabel)) (void)window->destroy();
    }
    // The popover opens after onboarding_popover_delay, from a spawned task, so the command
    // returns at once.
    spawn(kOnboardingTarget, popover_follow_up(app));
    return nullptr;
}

Json open_screen_settings_command(const AppHandle& app, const std::shared_ptr<Controller>&, const Json&) {
    hide_popover(app);
    show_onboarding(app);
    return nullptr;
}

}  // namespace zolvik

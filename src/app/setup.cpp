/*
 * Builds the program's starting state and wiring. resolve_server picks the server address. setup
 * then reads settings, the device token, the microphones and the permissions into the first
 * snapshot, and creates and registers the controller. After that it builds the tray, shows
 * onboarding when needed, starts the outbox and account refresh, applies the recording shortcut
 * and routes deep links. The updater runs only when the server is the default one.
 * on_exit_requested decides whether an exit may go through, and turns an exit during busy work
 * into the graceful quit.
 */
#include "app/setup.h"

#include "app/commands.h"
#include "state/controller.h"
#include "state/settings.h"
#include "app/shell_hooks.h"
#include "app/startup_steps.h"
#include "platform/permissions.h"
#include "platform/shell.h"
#include "runtime/log.h"
#include "server/device_token.h"
#include "server/account_refresh.h"
#include "session/deep_links.h"
#include "session/phases.h"
#include "session/recording_permitted.h"

namespace zolvik {
namespace {

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

std::string resolve_server(std::optional<std::string_view> env_value, const std::optional<std::string>& settings_server,
                           std::string_view default_server) {
    // An environment value of only whitespace falls through to the settings. A settings value is
    // taken even when blank, so "" gives "" rather than the default.
    if (env_value && !is_blank(*env_value)) return strip_trailing_slashes(std::string(*env_value));
    if (settings_server) return strip_trailing_slashes(*settings_server);
    return strip_trailing_slashes(std::string(default_server));
}

Result<void> setup(const AppHandle& app, std::optional<std::string> env_server) {
    auto& shell = *app->shell;
    shell.set_accessory_policy();

    auto settings = load_settings(*app);
    auto server = resolve_server(env_server, settings.server, app->default_server);
    auto token = read_device_token(*app, server);
    auto mics = list_input_devices(*app);

    Snapshot initial;
    initial.server = server;
    initial.mics = std::move(mics);
    initial.mic = settings.mic;
    initial.screen_requested = settings.screen_requested;
    if (app->permissions) {
        initial.screen_permission = app->permissions->screen_capture_preflight();
        initial.mic_permission = mic_permission_byte(app->permissions->mic_authorization());
    }
    initial.cap_ms = kDefaultCapMs;

    auto ctl = Controller::create(app, std::move(initial), std::move(token), settings.mic);
    app->register_controller(ctl);

    // A tray failure ends set-up with its error, with the controller already registered.
    if (auto tray = build_tray(app); !tray) return tray;

    // Settings are read afresh at each of these steps rather than reusing `settings` from above.
    auto second = load_settings(*app);
    if (!second.onboarded || !recording_permitted(*app)) show_onboarding(app);

    start_outbox_task(ctl);
    refresh_account_once(ctl);

    auto third = load_settings(*app);
    apply_recording_shortcut(app, !third.hotkey_off);

    // The App is held weakly, so the handler stored in the shell does not keep it alive; links
    // that arrive after the App is gone are dropped.
    std::weak_ptr<App> weak = app;
    shell.on_deep_links([weak](std::vector<std::string> links) {
        if (auto strong = weak.lock()) dispatch_deep_links(strong, links);
    });

    // Links the program was launched with are dispatched once, after the live handler is
    // installed.
    if (auto launch = shell.launch_links(); launch && launch.value()) dispatch_deep_links(app, *launch.value());

    auto current = strip_trailing_slashes(ctl->snapshot_locked().server);
    // Both sides are stripped, so "x/" and "x" compare equal.
    if (current == strip_trailing_slashes(app->default_server)) {
        spawn_updater(app, ctl);
    } else {
        log::target("zolvik_desktop_lib::updater")
            ->info("[zolvik/update] not checking for updates: a debug build, or a server other than {}",
                   app->default_server);
    }
    return ok();
}

bool on_exit_requested(const AppHandle& app, std::optional<int> code) {
    // An exit without a code is refused, and the restart code always passes.
    if (!code) return false;
    if (*code == kRestartExitCode) return true;
    auto ctl = app->controller();
    // While busy with no graceful quit running, the quit is started and this exit is refused; the
    // quit task exits by itself once the stop finishes.
    if (ctl && phase_is_busy(ctl->current_phase()) && app->flags.quit_under_way.load() == 0) {
        handle_quit_request(app);
        return false;
    }
    return true;
}

}  // namespace zolvik

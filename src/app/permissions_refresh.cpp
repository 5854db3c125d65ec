/*
 * Reads the screen capture, microphone and open-at-login state from the platform. They are written
 * into the controller's snapshot, which is published only when at least one of them changed.
 */
#include "state/controller.h"
#include "app/shell_hooks.h"
#include "platform/permissions.h"
#include "platform/shell.h"

namespace zolvik {

// Collapses the platform statuses into three stored values. Denied and Restricted both become
// Denied, and any status other than Authorized, Denied or Restricted becomes Undetermined.
std::uint8_t mic_permission_byte(platform::MicAuthorization status) {
    switch (status) {
        case platform::MicAuthorization::Authorized: return static_cast<std::uint8_t>(MicPermission::Granted);
        case platform::MicAuthorization::Denied:
        case platform::MicAuthorization::Restricted: return static_cast<std::uint8_t>(MicPermission::Denied);
        default: return static_cast<std::uint8_t>(MicPermission::Undetermined);
    }
}

bool mic_authorized(App& app) {
    return app.permissions && app.permissions->mic_authorization() == platform::MicAuthorization::Authorized;
}

void refresh_permissions(Controller& ctl) {
    auto& app = ctl.application();
    if (!app.permissions) return;
    bool screen = app.permissions->screen_capture_preflight();
    auto mic = mic_permission_byte(app.permissions->mic_authorization());
    bool open_at_login = false;
    if (app.shell) {
        auto enabled = app.shell->autostart_enabled();
        // An autostart query that fails counts as off.
        open_at_login = enabled.ok() && enabled.value();
    }
    ctl.publish_if([&](Snapshot& s) {
        // Returning false leaves the snapshot unpublished, so a repeated refresh with unchanged
        // values, such as each pass of the onboarding watch loop, sends nothing.
        if (s.screen_permission == screen && s.mic_permission == mic && s.open_at_login == open_at_login) return false;
        s.screen_permission = screen;
        s.mic_permission = mic;
        s.open_at_login = open_at_login;
        return true;
    });
}

}  // namespace zolvik

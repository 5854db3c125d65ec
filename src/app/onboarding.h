#pragma once

#include <memory>

#include "state/app.h"
#include "runtime/json.h"
#include "runtime/runtime.h"

namespace zolvik {

class Controller;

namespace platform {
struct WindowEvent;
}

inline constexpr const char* kOnboardingLabel = "onboarding";

//! Refreshes the permissions while the onboarding window exists, every `permission_watch_period`.
Task<void> watch_onboarding_permissions(AppHandle app);
//! After `screen_check_delay`, marks a relaunch due unless a later request came or access arrived.
Task<void> watch_screen_permission(AppHandle app, std::uint64_t generation);
//! Focus changes of the onboarding window; other events are ignored. Main thread.
void on_onboarding_window_event(const AppHandle& app, const platform::WindowEvent& event);
//! Sets `relaunchDue` once and publishes.
void mark_relaunch_due(Controller& ctl);

Json request_mic_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);
Json request_screen_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);
Json set_open_at_login_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);
Json finish_onboarding_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);
Json open_screen_settings_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);

}  // namespace zolvik

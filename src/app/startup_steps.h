#pragma once

#include <memory>
#include <string>
#include <vector>

#include "state/app.h"
#include "runtime/result.h"

namespace zolvik {

class Controller;

// The steps set-up runs that belong to other parts of the program, and the handlers it installs.

//! Builds the tray menu and icon; an error stops the start.
Result<void> build_tray(const AppHandle& app);
//! Shows the onboarding window.
void show_onboarding(const AppHandle& app);
//! Starts the background updater loop.
void spawn_updater(const AppHandle& app, const std::shared_ptr<Controller>& ctl);
//! Exits at once, or starts the graceful quit once.
void handle_quit_request(const AppHandle& app);

}  // namespace zolvik

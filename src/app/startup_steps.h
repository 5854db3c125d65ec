#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "runtime/result.h"

namespace zolvik {

class Controller;

// The steps set-up runs that belong to other parts of the program, and the handlers it installs.

//! Builds the tray menu and icon; an error stops the start.
Result<void> build_tray(const AppHandle& app);
//! Shows the onboarding window.
void show_onboarding(const AppHandle& app);
//! True when the microphone is authorised and screen capture is allowed.
bool recording_permitted(App& app);
//! Starts the outbox task unless one is running.
void start_outbox_task(const std::shared_ptr<Controller>& ctl);
//! Refreshes the account in the background while it has not been checked yet.
void refresh_account_once(const std::shared_ptr<Controller>& ctl);
//! Hands record links to the recording session.
void dispatch_deep_links(const AppHandle& app, const std::vector<std::string>& links);
//! Starts the background updater loop.
void spawn_updater(const AppHandle& app, const std::shared_ptr<Controller>& ctl);
//! Exits at once, or starts the graceful quit once.
void handle_quit_request(const AppHandle& app);
//! A press of the recording shortcut.
void on_recording_shortcut(const AppHandle& app);

}  // namespace zolvik

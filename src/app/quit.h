#pragma once

#include <memory>

#include "app/app.h"
#include "runtime/json.h"
#include "runtime/runtime.h"

namespace zolvik {

class Controller;

//! Stops the recording under way for a quit or a relaunch and finishes it without opening its result
//! page: a countdown is cancelled, a start is waited for, a finish already begun is awaited. Owned by
//! the recording session.
Task<void> stop_on_quit(std::shared_ptr<Controller> ctl);

//! Awaits the stop on quit, then asks the shell to exit with code 0.
Task<void> quit_task(AppHandle app, std::shared_ptr<Controller> ctl);
//! Awaits the stop on quit, then restarts the program.
Task<void> relaunch_task(AppHandle app, std::shared_ptr<Controller> ctl);

//! Command bodies.
Json quit_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);
Json relaunch_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);

}  // namespace zolvik

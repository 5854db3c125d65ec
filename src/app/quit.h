#pragma once

#include <memory>

#include "state/app.h"
#include "runtime/json.h"
#include "runtime/runtime.h"

namespace zolvik {

class Controller;

//! Awaits the stop on quit, then asks the shell to exit with code 0.
Task<void> quit_task(AppHandle app, std::shared_ptr<Controller> ctl);
//! Awaits the stop on quit, then restarts the program.
Task<void> relaunch_task(AppHandle app, std::shared_ptr<Controller> ctl);

//! Command bodies.
Json quit_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);
Json relaunch_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);

}  // namespace zolvik

#pragma once

#include <memory>

#include "app/app.h"
#include "runtime/json.h"

namespace zolvik {

class Controller;

// The recording commands' bodies. Each answers at once; what waits runs in a spawned task.
Json start_recording_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);
Json stop_recording_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);
Json cancel_countdown_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);
Json confirm_recording_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);
Json detector_flushed_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);
Json post_signal_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);
Json post_pointer_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);

}  // namespace zolvik

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "state/app.h"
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
Json capture_frame_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);

//! A frame for one of the detector's reasons, grabbed and posted in the background while a recording
//! runs and is not stopping.
void launch_frame_upload(Controller& ctl, std::uint64_t at_ms, bool live, const std::string& reason);

//! A press of the recording shortcut.
void on_recording_shortcut(const AppHandle& app);

}  // namespace zolvik

#pragma once

#include <memory>
#include <string>

#include "state/app.h"
#include "runtime/runtime.h"

namespace zolvik {

class Controller;
struct LiveSession;

//! The recording shortcut's action for the phase it finds.
Task<void> on_record_hotkey(std::shared_ptr<Controller> ctl);
//! The person's stop: dismisses a prompt, cancels a countdown or stops the recording with "user".
Task<void> request_stop(std::shared_ptr<Controller> ctl);
//! Finishes the recording in the live slot, if any, with `reason` and the result page allowed.
Task<void> stop_live_recording(std::shared_ptr<Controller> ctl, std::string reason);
//! The stop after the system stopped the capture.
Task<void> capture_stopped_task(std::shared_ptr<Controller> ctl);
//! Finishes `record` with "cap" after `duration`.
Task<void> cap_timer_task(std::shared_ptr<Controller> ctl, std::shared_ptr<LiveSession> record, Millis duration);

//! The capture's report of a system stop: starts the stop while the controller is alive.
void on_capture_stopped(const std::weak_ptr<Controller>& ctl, const std::string& description);

//! Sets the countdown's cancel flag and wakes the countdown, unless a prompt was up and got dismissed.
void cancel_countdown(Controller& ctl);

}  // namespace zolvik

#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "runtime/runtime.h"

namespace zolvik {

class Controller;

//! The search's rhythm: a pause before every attempt, and a further one after a failed attempt.
struct RecoveryTimings {
    std::chrono::milliseconds before_attempt{600};
    std::chrono::milliseconds after_failure{1400};
};

//! Called on the audio thread when its microphone is lost: starts recover_microphone on the runtime and
//! returns at once.
void on_device_lost(std::shared_ptr<Controller> ctl);

//! True while the controller holds a recording that has not begun to stop.
bool recording_continues(Controller& ctl);

//! Closes the lost microphone and takes the recording's sinks off it; when there were sinks, opens the
//! chosen microphone (else the default) again and again until one opens, then moves the sinks onto it.
//! Gives up, dropping the sinks, once `still_recording` answers false.
Task<void> recover_microphone(std::shared_ptr<Controller> ctl, std::function<bool()> still_recording,
                              RecoveryTimings timings = {});
Task<void> recover_microphone(std::shared_ptr<Controller> ctl);

}  // namespace zolvik

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "state/app.h"
#include "runtime/result.h"
#include "runtime/runtime.h"
#include "session/microphone.h"

namespace zolvik {

class Controller;

//! Opens `name` (else the system default) on the application's audio host, with its audio thread wired
//! to the application: levels go to every page as "zolvik://level", a lost device starts the recovery on
//! the controller (when it is still alive).
Result<std::shared_ptr<Microphone>> open_microphone(const std::optional<std::string>& name, const AppHandle& app,
                                                    std::weak_ptr<Controller> ctl);

//! Opens the microphone the person chose (read under its lock), else the system default.
Result<std::shared_ptr<Microphone>> open_selected_microphone(Controller& ctl);

//! Opens the chosen microphone into the controller's slot when none is open, on the blocking pool; the
//! slot's sample rate.
Task<Result<std::uint32_t>> ensure_microphone(std::shared_ptr<Controller> ctl);
//! Closes the microphone unless a recording or the level preview needs it.
void release_idle_microphone(Controller& ctl);

}  // namespace zolvik

#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "runtime/result.h"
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

}  // namespace zolvik

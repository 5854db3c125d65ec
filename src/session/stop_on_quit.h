#pragma once

#include <memory>

#include "runtime/runtime.h"

namespace zolvik {

class Controller;

//! The stop before the program exits or restarts: cancels a countdown; gives a recording that is still
//! starting up to 20 s to begin; finishes a running recording with "user" and without the result page;
//! and waits at most 40 s for a finish that another stop began.
Task<void> stop_on_quit(std::shared_ptr<Controller> ctl);

}  // namespace zolvik

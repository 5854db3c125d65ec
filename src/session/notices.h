#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/runtime.h"

namespace zolvik {

class Controller;

//! Shows `text` as the notice for `duration` (bringing the island up when idle), replacing one shown.
void show_notice(const std::shared_ptr<Controller>& ctl, const std::string& text, Millis duration);
//! After `duration`, clears the notice when no newer notice or dismissal came since generation `g`.
Task<void> clear_notice_later(std::shared_ptr<Controller> ctl, Millis duration, std::uint64_t g);
//! Clears the notice at once (taking the island down when idle).
void clear_notice(Controller& ctl);

}  // namespace zolvik

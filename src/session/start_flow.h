#pragma once

#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.h"

namespace zolvik {

class Controller;

//! The countdown and the whole start of an accepted start request: microphone, 3-2-1, creation on the
//! server, journal, relay, uploader, capture, and the recording's tasks. Every failure ends in the phase
//! failed and undoes what the server and the disk must not keep.
Task<void> countdown_and_start(std::shared_ptr<Controller> ctl, std::optional<std::string> request_id);

}  // namespace zolvik

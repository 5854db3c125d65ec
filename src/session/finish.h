#pragma once

#include <memory>
#include <string>

#include "runtime/runtime.h"

namespace zolvik {

class Controller;
struct LiveSession;

//! Takes a recording from recording to idle: flush hand-shake with the island, capture stop, result
//! page, relay finish, upload drain, stop call and declaration, then the journal either removed or left
//! to the outbox. A second call for the same recording returns at once.
Task<void> finish_recording(std::shared_ptr<Controller> ctl, std::shared_ptr<LiveSession> record, std::string reason,
                            bool open_page);

//! The island's acknowledgement of a detector flush.
void detector_flushed(Controller& ctl);

}  // namespace zolvik

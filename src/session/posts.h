#pragma once

#include <memory>

#include "runtime/json.h"
#include "runtime/runtime.h"

namespace zolvik {

class Controller;
struct LiveSession;

//! Posts a run of screen-change signals for the live recording in the background; nothing without one.
void post_signal(Controller& ctl, const std::string& kind, std::uint64_t t_ms, std::uint64_t t_end_ms,
                 const Json& payload);
//! Posts a batch of pointer samples for the live recording in the background; nothing without one.
void post_pointer(Controller& ctl, const Json& samples);

Task<void> upload_signal_task(std::shared_ptr<LiveSession> record, Json body);
Task<void> upload_pointer_task(std::shared_ptr<LiveSession> record, Json body);

}  // namespace zolvik

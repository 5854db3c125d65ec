#pragma once

#include "runtime/log.h"
#include "server/log_targets.h"

namespace zolvik {

//! The recording session's logger.
inline auto session_log() { return log::target(kSessionTarget); }

}  // namespace zolvik

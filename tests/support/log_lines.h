#pragma once

#include "support/log_recorder.h"

namespace zolvik::testing {

//! The older name of the log recorder.
using LogLines = LogRecorder;

}  // namespace zolvik::testing

#pragma once

#include "session/start_capture.h"

namespace zolvik {

//! Stops the stream (waiting at most the stop bound), finishes the writer (at most the finish bound),
//! hands the last segments to the sink and drops the latest frame. Blocks: run it on the blocking pool.
void stop_capture_blocking(CaptureHandle handle);

}  // namespace zolvik

#pragma once

#include "state/app.h"

namespace zolvik {

//! True when the microphone is authorised and screen capture is allowed.
bool recording_permitted(App& app);

}  // namespace zolvik

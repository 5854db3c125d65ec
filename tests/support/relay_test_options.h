#pragma once

#include <chrono>
#include <vector>

#include "server/relay_task.h"

namespace zolvik::testing {

//! The relay's timings cut down for tests: short deadlines and back-off, and the given linger after
//! "finish".
inline RelayOptions fast_relay_options(Millis linger) {
    using namespace std::chrono_literals;
    RelayOptions options;
    options.timings.connect_deadline = 2000ms;
    options.timings.send_deadline = 2000ms;
    options.timings.backoff = std::vector<Millis>(7, 100ms);
    options.timings.linger = linger;
    options.timings.hand_over_deadline = 500ms;
    return options;
}

}  // namespace zolvik::testing

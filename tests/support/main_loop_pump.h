#pragma once

#include <glib.h>

#include <chrono>
#include <thread>

namespace zolvik::test {

//! Runs the default main context until `condition` holds; false when `deadline` passed first.
template <class F>
bool pump_until(F condition, std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

//! Runs the default main context for `duration`.
inline void pump_for(std::chrono::milliseconds duration) {
    pump_until([] { return false; }, duration);
}

}  // namespace zolvik::test

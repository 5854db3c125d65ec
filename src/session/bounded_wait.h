#pragma once

#include <algorithm>
#include <chrono>

#include "runtime/runtime.h"

namespace zolvik {

//! How often a bounded wait looks at its condition.
inline constexpr Millis kBoundedWaitStep{5};

//! Waits until `done()` holds or `limit` has passed; true when it held. Looks every few milliseconds
//! rather than racing a timer against a parked wait, which this Boost version's any_completion_handler
//! turns into endless recursion when the timer wins.
template <class Done>
Task<bool> wait_bounded(Millis limit, Done done) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) co_return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return false;
        co_await sleep_for(std::min<Millis>(kBoundedWaitStep, std::chrono::duration_cast<Millis>(deadline - now) + Millis(1)));
    }
}

}  // namespace zolvik

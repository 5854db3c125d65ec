#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "runtime/runtime.h"

namespace zolvik::testing {

//! Runs a task on the task pool and waits for it, failing (by exception) rather than hanging past
//! `deadline`.
template <class T>
T run_task(Task<T> task, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    // Shared with the completion: a task that misses its deadline may still end after we gave up on it.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(runtime::task_pool(), std::move(task), [promise](std::exception_ptr error, auto... value) {
        if (error) {
            promise->set_exception(error);
        } else if constexpr (sizeof...(value) == 0) {
            promise->set_value();
        } else {
            promise->set_value(std::move(value)...);
        }
    });
    if (future.wait_for(deadline) != std::future_status::ready) throw std::runtime_error("task missed its deadline");
    return future.get();
}

//! Waits until `condition` holds, polling every `poll`; false when `deadline` passed first.
template <class F>
bool eventually(F condition, std::chrono::milliseconds deadline = std::chrono::seconds(5),
                std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(poll);
    }
    return condition();
}

//! Waits until `read()` has given the same value `samples` times in a row, `poll` apart, and returns
//! that value; none when `deadline` passed first. For a count that rises while something runs and is
//! to be judged once it has stopped rising.
template <class F>
auto settled_value(F read, std::chrono::milliseconds deadline = std::chrono::seconds(30),
                   std::chrono::milliseconds poll = std::chrono::milliseconds(50), int samples = 10)
    -> std::optional<decltype(read())> {
    auto until = std::chrono::steady_clock::now() + deadline;
    auto last = read();
    for (int same = 1; same < samples;) {
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(poll);
        auto now = read();
        same = now == last ? same + 1 : 1;
        last = std::move(now);
    }
    return last;
}

}  // namespace zolvik::testing

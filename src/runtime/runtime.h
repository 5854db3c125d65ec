#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zolvik {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

using Millis = std::chrono::milliseconds;

namespace runtime {

//! The two process-wide pools: tasks (4 threads) run coroutines, the blocking pool (32 threads) runs
//! work that may block (disk, curl, pixel work, capture start and stop).
asio::thread_pool& task_pool();
asio::thread_pool& blocking_pool();

//! Logs an exception that escaped a spawned task, with the task's log target. Aborted tasks are quiet.
void report_escape(std::string_view target, std::exception_ptr error);

}  // namespace runtime

//! Starts a task on the task pool, fire-and-forget. An exception escaping it is logged with `target`.
void spawn(std::string_view target, Task<void> task);

//! A handle that aborts the task it was spawned with: the task's pending wait ends with
//! operation_aborted at its next suspension point. Cheap to copy; abort() after the end does nothing.
class AbortHandle {
public:
    AbortHandle() = default;
    void abort() const;
    bool finished() const;

private:
    friend AbortHandle spawn_abortable(std::string_view target, Task<void> task);
    struct State;
    std::shared_ptr<State> state_;
};

AbortHandle spawn_abortable(std::string_view target, Task<void> task);

namespace detail {

// Hands `fn`'s outcome to a completion handler on the handler's own executor. The work cannot be
// cancelled once it runs, so the handler takes no cancellation: an abort of the caller shows at the
// caller's next wait. (Spawning a coroutine on the blocking pool instead would let a cancellation that
// lands while `fn` runs throw from inside the spawn machinery, where nothing can catch it.)
template <class R>
struct BlockingOutcome {
    std::exception_ptr error;
    std::optional<R> value;
};

template <>
struct BlockingOutcome<void> {
    std::exception_ptr error;
};

template <class R, class F>
BlockingOutcome<R> run_caught(F& fn) {
    BlockingOutcome<R> outcome;
    try {
        if constexpr (std::is_void_v<R>) {
            fn();
        } else {
            outcome.value.emplace(fn());
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    return outcome;
}

}  // namespace detail

//! Runs `fn` on the blocking pool and resumes the caller on its own executor with the result (or the
//! exception).
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    using Outcome = detail::BlockingOutcome<R>;
    auto initiate = [](auto handler, F work) {
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(runtime::blocking_pool(), [handler = std::move(handler), work = std::move(work),
                                              guard = std::move(guard)]() mutable {
            auto executor = guard.get_executor();
            asio::dispatch(executor, [handler = std::move(handler), outcome = detail::run_caught<R>(work),
                                      guard = std::move(guard)]() mutable { std::move(handler)(std::move(outcome)); });
        });
    };
    // Named, not a temporary: GCC 12 destroys non-trivial temporaries inside a co_await expression twice.
    auto pending = asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(initiate, asio::use_awaitable,
                                                                                      std::move(fn));
    Outcome outcome = co_await std::move(pending);
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

//! Sleeps on the caller's executor; an abort ends it with an exception.
Task<void> sleep_for(Millis duration);

//! True when the exception says the task was aborted (cancellation), which callers treat as quiet.
bool is_abort(const std::exception_ptr& error);

}  // namespace zolvik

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
#include <boost/asio/co_spawn.hpp>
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

//! Runs `fn` on the blocking pool and resumes the caller on its own executor with the result (or the
//! exception).
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    // Named, not a temporary: GCC 12 destroys a capturing closure that is a temporary inside a co_await
    // expression twice.
    auto body = [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); };
    co_return co_await asio::co_spawn(runtime::blocking_pool(), std::move(body), asio::use_awaitable);
}

//! Sleeps on the caller's executor; an abort ends it with an exception.
Task<void> sleep_for(Millis duration);

//! True when the exception says the task was aborted (cancellation), which callers treat as quiet.
bool is_abort(const std::exception_ptr& error);

}  // namespace zolvik

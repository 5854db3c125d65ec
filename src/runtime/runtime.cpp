#include "runtime/runtime.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/leaving.h"
#include "runtime/log.h"

namespace zolvik {
namespace runtime {

namespace {

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

std::string this_threads_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// A new thread takes its creator's name, so the workers would carry the name of whichever thread first
// needed the pool ("zolvik-audio", say); they are named for what they run instead.
struct NamedPool {
    NamedPool(std::size_t threads, const char* name)
        : creators_name(this_threads_name()), pool((name_this_thread(name), threads)) {
        name_this_thread(creators_name.c_str());
    }
    std::string creators_name;
    asio::thread_pool pool;
};

struct Pools {
    NamedPool tasks{4, "zolvik-tasks"};
    NamedPool blocking{32, "zolvik-blocking"};
};

Pools& pools();

// Both pools stop together at exit, whichever was first used: work on the blocking pool resumes its task
// on the task pool, so neither may be gone while the other's last job runs. They are never destroyed:
// destroying them would destroy the tasks still waiting, whose locals would then run after the statics
// they use are gone. The long waits on the blocking pool are told to give up first, or the join would
// wait for them.
void stop_pools() {
    start_leaving();
    auto& both = pools();
    both.tasks.pool.stop();
    both.blocking.pool.stop();
    both.blocking.pool.join();
    both.tasks.pool.join();
}

Pools& pools() {
    static Pools* both = [] {
        auto* started = new Pools;
        std::atexit(stop_pools);
        return started;
    }();
    return *both;
}

}  // namespace

asio::thread_pool& task_pool() { return pools().tasks.pool; }

asio::thread_pool& blocking_pool() { return pools().blocking.pool; }

void report_escape(std::string_view target, std::exception_ptr error) {
    if (!error || is_abort(error)) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log::target(target)->error("task ended with an exception: {}", e.what());
    } catch (...) {
        log::target(target)->error("task ended with an unknown exception");
    }
}

}  // namespace runtime

bool is_abort(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

void spawn(std::string_view target, Task<void> task) {
    asio::co_spawn(runtime::task_pool(), std::move(task),
                   [target = std::string(target)](std::exception_ptr error) { runtime::report_escape(target, error); });
}

struct AbortHandle::State {
    explicit State(asio::strand<asio::thread_pool::executor_type> s) : strand(std::move(s)) {}
    asio::strand<asio::thread_pool::executor_type> strand;
    std::mutex mutex;
    asio::cancellation_signal signal;
    bool finished = false;
};

void AbortHandle::abort() const {
    if (!state_) return;
    // The signal must be emitted on the task's own strand: the coroutine installs and clears its
    // cancellation handlers there, and the pool runs several threads.
    auto state = state_;
    asio::post(state->strand, [state] {
        std::lock_guard lock(state->mutex);
        if (!state->finished) state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool AbortHandle::finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

AbortHandle spawn_abortable(std::string_view target, Task<void> task) {
    AbortHandle handle;
    handle.state_ = std::make_shared<AbortHandle::State>(asio::make_strand(runtime::task_pool()));
    auto state = handle.state_;
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                [target = std::string(target), state](std::exception_ptr error) {
                                                    {
                                                        std::lock_guard inner(state->mutex);
                                                        state->finished = true;
                                                    }
                                                    runtime::report_escape(target, error);
                                                }));
    return handle;
}

Task<void> sleep_for(Millis duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace zolvik

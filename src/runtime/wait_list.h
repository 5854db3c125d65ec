#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/runtime.h"

namespace zolvik::runtime {

//! The parking lot under the runtime's notifications, signals, semaphores and channels: coroutines
//! park here with a completion handler and are woken from any thread. A parked coroutine that is
//! aborted leaves with operation_aborted. The owner keeps the mutex (`mutex()`) so that checking its
//! own condition and parking happen atomically.
class WaitList {
public:
    //! A parked waiter: its completion handler and the executor it resumes on.
    struct Parked {
        asio::any_completion_handler<void(boost::system::error_code)> handler;
        asio::any_io_executor executor;
        explicit operator bool() const { return static_cast<bool>(handler); }
    };
    using Handler = Parked;

    WaitList() : core_(std::make_shared<Core>()) {}
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    std::mutex& mutex() { return core_->mutex; }

    //! Parks the caller unless `ready()` (evaluated under the mutex) already holds. `on_ready` runs
    //! under the mutex when the caller does not park.
    template <class Ready>
    Task<void> wait_unless(Ready ready) {
        auto core = core_;
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
            [core, &ready](auto handler) {
                std::unique_lock lock(core->mutex);
                asio::any_io_executor executor = asio::get_associated_executor(handler);
                if (ready()) {
                    lock.unlock();
                    complete(Parked{std::move(handler), executor});
                    return;
                }
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto waiter = std::make_shared<Waiter>();
                waiter->handler = Parked{std::move(handler), executor};
                core->waiters.push_back(waiter);
                if (slot.is_connected()) {
                    std::weak_ptr<Core> weak_core = core;
                    std::weak_ptr<Waiter> weak_waiter = waiter;
                    slot.assign([weak_core, weak_waiter](asio::cancellation_type) {
                        auto c = weak_core.lock();
                        auto w = weak_waiter.lock();
                        if (!c || !w) return;
                        Handler taken;
                        {
                            std::lock_guard guard(c->mutex);
                            if (!w->handler) return;
                            std::erase(c->waiters, w);
                            taken = std::move(w->handler);
                        }
                        complete(std::move(taken), asio::error::operation_aborted);
                    });
                }
            },
            asio::use_awaitable);
    }

    //! Takes every parked waiter; call with the mutex held, then `complete` them after unlocking.
    std::deque<Handler> take_all_locked() {
        std::deque<Handler> out;
        for (auto& w : core_->waiters) out.push_back(std::move(w->handler));
        core_->waiters.clear();
        return out;
    }

    //! Takes the oldest parked waiter, if any; call with the mutex held.
    std::optional<Handler> take_one_locked() {
        if (core_->waiters.empty()) return std::nullopt;
        auto w = core_->waiters.front();
        core_->waiters.pop_front();
        return std::move(w->handler);
    }

    bool empty_locked() const { return core_->waiters.empty(); }

    static void complete(Handler parked, boost::system::error_code error = {}) {
        auto executor = parked.executor;
        asio::post(executor, [handler = std::move(parked.handler), error]() mutable { std::move(handler)(error); });
    }
    static void complete(std::deque<Handler> handlers) {
        for (auto& h : handlers) complete(std::move(h));
    }

private:
    struct Waiter {
        Handler handler;
    };
    struct Core {
        std::mutex mutex;
        std::deque<std::shared_ptr<Waiter>> waiters;
    };
    std::shared_ptr<Core> core_;
};

}  // namespace zolvik::runtime

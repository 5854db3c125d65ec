#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/runtime.h"

namespace zolvik::runtime {

//! The parking lot under the runtime's notifications, signals, semaphores and channels: coroutines
//! park here and are woken from any thread, resuming on their own executor. A parked coroutine that is
//! aborted leaves with operation_aborted. The owner holds `mutex()` so that checking its own condition
//! and parking happen atomically.
class WaitList {
public:
    //! One parked waiter, type-erased.
    class Parked {
    public:
        Parked() = default;
        template <class Handler>
        explicit Parked(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}
        explicit operator bool() const { return static_cast<bool>(impl_); }
        //! Resumes the waiter on its executor with `error`.
        void complete(boost::system::error_code error = {}) {
            if (auto impl = std::move(impl_)) impl->complete(error);
        }

    private:
        struct Base {
            virtual ~Base() = default;
            virtual void complete(boost::system::error_code error) = 0;
        };
        template <class Handler>
        struct Impl : Base {
            explicit Impl(Handler h) : handler(std::move(h)) {}
            void complete(boost::system::error_code error) override {
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, [h = std::move(handler), error]() mutable { std::move(h)(error); });
            }
            Handler handler;
        };
        std::unique_ptr<Base> impl_;
    };
    using Handler = Parked;

    WaitList() : core_(std::make_shared<Core>()) {}
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    std::mutex& mutex() { return core_->mutex; }

    //! Parks the caller unless `ready()` (evaluated under the mutex) already holds.
    template <class Ready>
    Task<void> wait_unless(Ready ready) {
        // The initiation captures only references: GCC 12 destroys temporaries of a co_await expression
        // twice, which would release a captured shared_ptr one time too many.
        const std::shared_ptr<Core>& core = core_;
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
            [&core, &ready](auto handler) {
                std::unique_lock lock(core->mutex);
                if (ready()) {
                    lock.unlock();
                    Parked(std::move(handler)).complete();
                    return;
                }
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto waiter = std::make_shared<Waiter>();
                waiter->parked = Parked(std::move(handler));
                core->waiters.push_back(waiter);
                if (slot.is_connected()) {
                    std::weak_ptr<Core> weak_core = core;
                    std::weak_ptr<Waiter> weak_waiter = waiter;
                    slot.assign([weak_core, weak_waiter](asio::cancellation_type) {
                        auto c = weak_core.lock();
                        auto w = weak_waiter.lock();
                        if (!c || !w) return;
                        Parked taken;
                        {
                            std::lock_guard guard(c->mutex);
                            if (!w->parked) return;
                            std::erase(c->waiters, w);
                            taken = std::move(w->parked);
                        }
                        taken.complete(asio::error::operation_aborted);
                    });
                }
            },
            asio::use_awaitable);
    }

    //! Takes every parked waiter; call with the mutex held, then complete them after unlocking.
    std::deque<Parked> take_all_locked() {
        std::deque<Parked> out;
        for (auto& w : core_->waiters) out.push_back(std::move(w->parked));
        core_->waiters.clear();
        return out;
    }

    //! Takes the oldest parked waiter, if any; call with the mutex held.
    std::optional<Parked> take_one_locked() {
        if (core_->waiters.empty()) return std::nullopt;
        auto w = core_->waiters.front();
        core_->waiters.pop_front();
        return std::move(w->parked);
    }

    bool empty_locked() const { return core_->waiters.empty(); }

    static void complete(Parked parked) { parked.complete(); }
    static void complete(std::deque<Parked> parked) {
        for (auto& p : parked) p.complete();
    }

private:
    struct Waiter {
        Parked parked;
    };
    struct Core {
        std::mutex mutex;
        std::deque<std::shared_ptr<Waiter>> waiters;
    };
    std::shared_ptr<Core> core_;
};

}  // namespace zolvik::runtime

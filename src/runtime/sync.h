#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/wait_list.h"

namespace zolvik {

//! Wakes the tasks that wait at the moment of `notify_waiters`; a notification with nobody waiting is
//! lost. A waiter that takes a `ticket()` before checking its own condition cannot miss a
//! notification sent between the check and the wait.
class Notify {
public:
    std::uint64_t ticket() {
        std::lock_guard lock(list_.mutex());
        return generation_;
    }

    //! Waits for the next notification after `ticket`.
    Task<void> notified(std::uint64_t ticket) {
        co_await list_.wait_unless([&] { return generation_ != ticket; });
    }
    Task<void> notified() { return notified(ticket()); }

    void notify_waiters() {
        std::deque<runtime::WaitList::Handler> woken;
        {
            std::lock_guard lock(list_.mutex());
            ++generation_;
            woken = list_.take_all_locked();
        }
        runtime::WaitList::complete(std::move(woken));
    }

private:
    runtime::WaitList list_;
    std::uint64_t generation_ = 0;
};

//! A signal that is set once and stays set; waiting on a set signal returns at once.
class OneShot {
public:
    void set() {
        std::deque<runtime::WaitList::Handler> woken;
        {
            std::lock_guard lock(list_.mutex());
            set_ = true;
            woken = list_.take_all_locked();
        }
        runtime::WaitList::complete(std::move(woken));
    }
    bool is_set() {
        std::lock_guard lock(list_.mutex());
        return set_;
    }
    Task<void> wait() {
        co_await list_.wait_unless([&] { return set_; });
    }

private:
    runtime::WaitList list_;
    bool set_ = false;
};

//! A counting semaphore with first-come order. `acquire` returns a permit that gives itself back when
//! destroyed.
class Semaphore {
public:
    explicit Semaphore(std::size_t permits) : available_(permits) {}

    class Permit {
    public:
        Permit() = default;
        explicit Permit(Semaphore* owner) : owner_(owner) {}
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        ~Permit() { release(); }
        void release() {
            if (owner_) std::exchange(owner_, nullptr)->give_back();
        }

    private:
        Semaphore* owner_ = nullptr;
    };

    Task<Permit> acquire() {
        // A permit freed while we are parked is handed over directly, so first-come order
        // holds and nobody overtakes a parked waiter.
        co_await list_.wait_unless([&] {
            if (available_ == 0 || !list_.empty_locked()) return false;
            --available_;
            return true;
        });
        co_return Permit(this);
    }

    std::size_t available() {
        std::lock_guard lock(list_.mutex());
        return available_;
    }

private:
    void give_back() {
        std::optional<runtime::WaitList::Handler> next;
        {
            std::lock_guard lock(list_.mutex());
            next = list_.take_one_locked();
            if (!next) ++available_;
        }
        if (next) runtime::WaitList::complete(std::move(*next));
    }

    runtime::WaitList list_;
    std::size_t available_;
};

//! A multi-producer channel. `try_send` never waits: it refuses when the channel is full or closed.
//! `recv` waits for an item and answers nothing once the channel is closed and drained.
template <class T>
class Channel {
public:
    explicit Channel(std::size_t capacity = SIZE_MAX) : capacity_(capacity) {}

    bool try_send(T item) {
        std::optional<runtime::WaitList::Handler> receiver;
        {
            std::lock_guard lock(list_.mutex());
            if (closed_ || items_.size() >= capacity_) return false;
            items_.push_back(std::move(item));
            receiver = list_.take_one_locked();
        }
        if (receiver) runtime::WaitList::complete(std::move(*receiver));
        return true;
    }

    std::optional<T> try_recv() {
        std::shared_ptr<Notify> taken;
        std::optional<T> item;
        {
            std::lock_guard lock(list_.mutex());
            item = pop_locked();
            if (item) taken = taken_;
        }
        if (taken) taken->notify_waiters();
        return item;
    }

    Task<std::optional<T>> recv() {
        for (;;) {
            co_await list_.wait_unless([&] { return !items_.empty() || closed_; });
            std::optional<runtime::WaitList::Handler> next;
            std::shared_ptr<Notify> taken;
            std::optional<T> item;
            bool done = false;
            {
                std::lock_guard lock(list_.mutex());
                item = pop_locked();
                done = item.has_value() || closed_;
                // Several receivers may have been woken for one item: pass the wake-up on while
                // items remain.
                if (item && !items_.empty()) next = list_.take_one_locked();
                if (item) taken = taken_;
            }
            if (next) runtime::WaitList::complete(std::move(*next));
            if (taken) taken->notify_waiters();
            if (done) co_return item;
        }
    }

    void close() {
        std::deque<runtime::WaitList::Handler> woken;
        {
            std::lock_guard lock(list_.mutex());
            closed_ = true;
            woken = list_.take_all_locked();
        }
        runtime::WaitList::complete(std::move(woken));
    }

    std::size_t size() {
        std::lock_guard lock(list_.mutex());
        return items_.size();
    }

    bool closed() {
        std::lock_guard lock(list_.mutex());
        return closed_;
    }

    //! Notified each time an item is taken, so a sender that holds back while the receiver is behind
    //! waits for that rather than looking again now and then. One at a time; empty removes it.
    void notify_when_taken(std::shared_ptr<Notify> taken) {
        std::lock_guard lock(list_.mutex());
        taken_ = std::move(taken);
    }

private:
    std::optional<T> pop_locked() {
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    runtime::WaitList list_;
    std::deque<T> items_;
    std::size_t capacity_;
    bool closed_ = false;
    std::shared_ptr<Notify> taken_;
};

//! A periodic tick that skips missed ticks: after a stall the next tick comes on the period's grid, not
//! in a burst. The first tick is immediate.
class Interval {
public:
    explicit Interval(Millis period) : period_(period) {}

    Task<void> tick() {
        auto now = std::chrono::steady_clock::now();
        if (!next_) {
            next_ = now + period_;
            co_return;
        }
        if (*next_ > now) {
            asio::steady_timer timer(co_await asio::this_coro::executor, *next_);
            co_await timer.async_wait(asio::use_awaitable);
            now = std::chrono::steady_clock::now();
        }
        auto behind = now - *next_;
        auto skipped = behind / period_;
        next_ = *next_ + period_ * (skipped + 1);
    }

private:
    Millis period_;
    std::optional<std::chrono::steady_clock::time_point> next_;
};

//! Runs `task` for at most `limit`; nothing when the time ran out (the task is then aborted).
template <class T>
Task<std::optional<T>> with_timeout(Millis limit, Task<T> task) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // A named race, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
    auto race = std::move(task) || timer.async_wait(asio::use_awaitable);
    auto result = co_await std::move(race);
    if (result.index() == 0) co_return std::get<0>(std::move(result));
    co_return std::nullopt;
}

//! Runs `task` for at most `limit`; true when it finished in time.
inline Task<bool> with_timeout(Millis limit, Task<void> task) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto race = std::move(task) || timer.async_wait(asio::use_awaitable);
    auto result = co_await std::move(race);
    co_return result.index() == 0;
}

}  // namespace zolvik

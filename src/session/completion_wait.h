#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zolvik {

//! Calls `call` with a completion and blocks until the completion has run or `limit` has passed,
//! measured on the monotonic clock from the call. Nothing when no answer came in time (a completion that
//! is dropped without running counts the same). A late completion is harmless: it lands in a channel
//! nobody reads.
template <class T>
std::optional<T> wait_for_completion(const std::function<void(std::function<void(T)>)>& call,
                                     std::chrono::milliseconds limit) {
    struct Channel {
        std::mutex mutex;
        std::condition_variable arrived;
        std::optional<T> value;
    };
    auto channel = std::make_shared<Channel>();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    call([channel](T value) {
        std::lock_guard lock(channel->mutex);
        if (!channel->value) channel->value.emplace(std::move(value));
        channel->arrived.notify_all();
    });
    std::unique_lock lock(channel->mutex);
    channel->arrived.wait_until(lock, deadline, [&] { return channel->value.has_value(); });
    return std::move(channel->value);
}

//! The same for completions that carry no value.
inline bool wait_for_signal(const std::function<void(std::function<void()>)>& call, std::chrono::milliseconds limit) {
    return wait_for_completion<bool>(
               [&](std::function<void(bool)> done) { call([done = std::move(done)] { done(true); }); }, limit)
        .has_value();
}

}  // namespace zolvik

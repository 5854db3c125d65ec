#pragma once

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/sync.h"
#include "server/relay_wire.h"
#include "support/run_task.h"

namespace zolvik::testing {

//! Takes a relay's events as they come, on a thread of its own, from its making until the channel
//! closes: the recording's side of the channel, as tests play it.
class RelayEventTaker {
public:
    explicit RelayEventTaker(std::shared_ptr<Channel<RelayEvent>> channel,
                             std::chrono::milliseconds limit = std::chrono::seconds(60))
        : state_(std::make_shared<State>()) {
        done_ = std::async(std::launch::async, [channel = std::move(channel), state = state_, limit] {
            run_task(take(channel, state), limit);
        });
    }

    //! True once an event equal to `wanted` has been taken; false when `limit` passed first.
    bool wait_for(const RelayEvent& wanted, std::chrono::milliseconds limit) {
        return eventually(
            [&] {
                std::lock_guard lock(state_->mutex);
                return std::find(state_->taken.begin(), state_->taken.end(), wanted) != state_->taken.end();
            },
            limit);
    }

    //! Every event taken, once the channel has closed.
    std::vector<RelayEvent> until_closed() {
        done_.get();
        std::lock_guard lock(state_->mutex);
        return state_->taken;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<RelayEvent> taken;
    };

    static Task<void> take(std::shared_ptr<Channel<RelayEvent>> channel, std::shared_ptr<State> state) {
        while (auto event = co_await channel->recv()) {
            std::lock_guard lock(state->mutex);
            state->taken.push_back(std::move(*event));
        }
    }

    std::shared_ptr<State> state_;
    std::future<void> done_;
};

//! Every event the relay sends until it closes the channel; throws when it is still open after `limit`.
inline std::vector<RelayEvent> relay_events_until_closed(std::shared_ptr<Channel<RelayEvent>> channel,
                                                         std::chrono::milliseconds limit) {
    return RelayEventTaker(std::move(channel), limit).until_closed();
}

}  // namespace zolvik::testing

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/sync.h"
#include "server/relay_wire.h"

namespace zolvik {

//! One audio frame of the recording: 480 samples at 16 kHz and its offset from the audio start.
struct RelayPcm {
    std::vector<std::int16_t> samples;
    std::uint64_t ms = 0;
};
//! One live JPEG picture.
struct RelayRaw {
    std::string bytes;
};
//! The request to end the relay.
struct RelayFinish {
    std::optional<std::uint64_t> click_to_finish_ms;
};
using RelayItem = std::variant<RelayPcm, RelayRaw, RelayFinish>;

//! The relay task's limits and timings. Tests shorten the durations; the defaults are the product's.
struct RelayTimings {
    std::size_t queue_capacity = 512;
    //! Audio kept while disconnected (30 s); the oldest frame goes first.
    std::size_t pending_limit = 1000;
    //! TCP, TLS and WebSocket handshake together.
    Millis connect_deadline{5000};
    //! Each send, and the close.
    Millis send_deadline{5000};
    //! Waits after consecutive failed connection attempts; one more failure ends the relay.
    std::vector<Millis> backoff{Millis{250}, Millis{500}, Millis{1000}, Millis{2000},
                                Millis{3000}, Millis{4000}, Millis{4500}};
    //! A connection lost sooner than this after its handshake counts as a failed attempt.
    Millis steady_connection{1000};
    //! How long the relay keeps reading after "finish".
    Millis linger{1500};
    //! How long `relay_send_timeout` waits for room in the queue.
    Millis hand_over_deadline{2000};
    //! The largest message the relay may send; a larger one breaks the connection like any read error.
    std::size_t message_limit = 1u << 20;
    //! Messages read from the relay and not yet handled, in count and in bytes. At either limit reading
    //! stops until the task catches up: the socket's flow control then holds the relay back, and no
    //! message (a card step, a new owner) is lost.
    std::size_t inbound_limit = 256;
    std::size_t inbound_byte_limit = 2u << 20;
    //! Events the recording has not taken yet, in count and in bytes. At either limit the task handles
    //! no more of the relay's messages until the recording has taken some.
    std::size_t event_limit = 256;
    std::size_t event_byte_limit = 2u << 20;
};

struct RelayOptions {
    RelayTimings timings;
    //! PEM certificates trusted for "wss" in addition to the system's store (tests with their own
    //! authority).
    std::string extra_trusted_pem;
};

//! The relay owner token and the callback that hears about new ones, behind one asynchronous lock.
class RelayShared {
public:
    using OwnerCallback = std::function<void(const std::string&)>;

    RelayShared(std::optional<std::string> owner, OwnerCallback on_owner)
        : owner_(std::move(owner)), on_owner_(std::move(on_owner)) {}

    //! A copy of the owner token known now.
    Task<std::optional<std::string>> owner();
    //! Stores a new token and calls the owner callback with it while the lock is held.
    Task<void> set_owner(std::string token);

private:
    Semaphore lock_{1};
    std::optional<std::string> owner_;
    OwnerCallback on_owner_;
};

class RelayQueue;

//! The sending end of a relay task's queue. When the last copy of the handle goes, the queue closes.
class RelaySender {
public:
    explicit RelaySender(std::shared_ptr<RelayQueue> queue) : queue_(std::move(queue)) {}
    ~RelaySender();
    RelaySender(const RelaySender&) = delete;
    RelaySender& operator=(const RelaySender&) = delete;
    RelayQueue& queue() const { return *queue_; }

private:
    std::shared_ptr<RelayQueue> queue_;
};

//! What the live recording holds of its relay task.
struct RelayHandle {
    std::shared_ptr<RelaySender> queue;
    std::shared_ptr<RelayShared> shared;
    Millis hand_over_deadline{2000};
};

//! Starts the relay task for one recording. Events go to `events`, which the task closes when it ends
//! (it holds the only sending end).
RelayHandle start_relay(std::string address, std::shared_ptr<Channel<RelayEvent>> events,
                        std::optional<std::string> owner, RelayShared::OwnerCallback on_owner,
                        RelayOptions options = {});

//! Queues an item without ever waiting: a full or closed queue drops it. True when it was queued.
bool push_relay_item(const RelayHandle& handle, RelayItem item);

//! Queues an item, waiting for room at most the hand-over deadline (2 s); answers at once when the task
//! has ended. True when the item was queued.
Task<bool> relay_send_timeout(const RelayHandle& handle, RelayItem item);

//! The owner token the relay knows now.
Task<std::optional<std::string>> current_owner(const RelayHandle& handle);

}  // namespace zolvik

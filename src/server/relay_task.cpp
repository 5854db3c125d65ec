#include "server/relay_task.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/strand.hpp>

#include "runtime/log.h"
#include "server/relay_socket.h"
#include "server/log_targets.h"

namespace zolvik {
namespace {

auto relay_log() { return log::target(kRelayTarget); }

using Clock = std::chrono::steady_clock;

Millis remaining_until(Clock::time_point deadline) {
    auto left = std::chrono::ceil<Millis>(deadline - Clock::now());
    return left.count() > 0 ? left : Millis{0};
}

}  // namespace

//! The bounded queue between the recording and its relay task. `wake` also carries the socket reader's
//! news, so the task waits on one thing for "an item, a message, or the end".
class RelayQueue {
public:
    enum class Push { Queued, Full, Closed };
    struct Popped {
        std::optional<RelayItem> item;
        bool closed = false;  //!< closed and empty
    };

    explicit RelayQueue(std::size_t capacity) : capacity_(capacity) {}

    //! Takes the item only when it was queued.
    Push try_push(RelayItem& item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return Push::Closed;
            if (items_.size() >= capacity_) return Push::Full;
            items_.push_back(std::move(item));
        }
        wake.notify_waiters();
        return Push::Queued;
    }

    Popped try_pop() {
        Popped out;
        {
            std::lock_guard lock(mutex_);
            if (!items_.empty()) {
                out.item = std::move(items_.front());
                items_.pop_front();
            } else {
                out.closed = closed_;
            }
        }
        if (out.item) room.notify_waiters();
        return out;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        wake.notify_waiters();
        room.notify_waiters();
    }

    Notify wake;
    Notify room;

private:
    std::mutex mutex_;
    std::deque<RelayItem> items_;
    std::size_t capacity_;
    bool closed_ = false;
};

RelaySender::~RelaySender() { queue_->close(); }

Task<std::optional<std::string>> RelayShared::owner() {
    auto permit = co_await lock_.acquire();
    co_return owner_;
}

Task<void> RelayShared::set_owner(std::string token) {
    auto permit = co_await lock_.acquire();
    owner_ = token;
    if (on_owner_) on_owner_(token);
}

namespace {

//! One live connection and what its reader has received so far. Only the relay task's strand touches it.
struct Link {
    std::shared_ptr<RelaySocket> socket;
    std::shared_ptr<RelayQueue> queue;  // its `wake` hears about every message
    std::size_t limit = 0;
    std::size_t byte_limit = 0;
    std::deque<RelayInbound> inbound;
    std::size_t bytes = 0;
    //! Told when a message was taken, or when the task is done with the connection.
    Notify room;
    bool done = false;

    bool full() const { return inbound.size() >= limit || bytes >= byte_limit; }

    void push(RelayInbound in) {
        bytes += in.data.size() + in.reason.size();
        inbound.push_back(std::move(in));
    }

    std::optional<RelayInbound> pop() {
        if (inbound.empty()) return std::nullopt;
        auto in = std::move(inbound.front());
        inbound.pop_front();
        bytes -= in.data.size() + in.reason.size();
        room.notify_waiters();
        return in;
    }

    bool empty() const { return inbound.empty(); }

    //! The task has left the connection: the reader stops too.
    void finish() {
        done = true;
        room.notify_waiters();
    }
};

// While the task is busy (a send that takes its time, a recording that is behind with its events) the
// relay may go on talking; what it says waits in the socket, not here, and none of it is lost.
Task<void> read_loop(std::shared_ptr<Link> link) {
    for (;;) {
        for (;;) {
            auto ticket = link->room.ticket();
            if (link->done) co_return;
            if (!link->full()) break;
            co_await link->room.notified(ticket);
        }
        auto in = co_await link->socket->read();
        bool last = in.kind == RelayInbound::Kind::Closed || in.kind == RelayInbound::Kind::Broken;
        link->push(std::move(in));
        link->queue->wake.notify_waiters();
        if (last) co_return;
    }
}

//! Ends the reader with the task's use of the connection, whichever way that use ends.
struct LinkDone {
    Link& link;
    ~LinkDone() { link.finish(); }
};

bool ends_relay(std::uint16_t code) { return code == 1000 || code == 1008 || code == 4001; }

class RelayRun {
public:
    RelayRun(std::string address, std::shared_ptr<RelayQueue> queue, std::shared_ptr<Channel<RelayEvent>> events,
             std::shared_ptr<RelayShared> shared, RelayOptions options)
        : address_(std::move(address)),
          queue_(std::move(queue)),
          events_(std::move(events)),
          shared_(std::move(shared)),
          options_(std::move(options)) {
        // The recording taking an event wakes the task as a queued item does: a task held back by the
        // recording waits for that.
        if (events_) events_->notify_when_taken(std::shared_ptr<Notify>(queue_, &queue_->wake));
    }

    // Whatever way the task ends, later pushes are dropped and the event pump sees the end.
    ~RelayRun() {
        queue_->close();
        if (events_) {
            events_->notify_when_taken(nullptr);
            hand_over_later_notes();
            events_->close();
        }
    }

    Task<void> run() {
        const auto& t = options_.timings;
        for (;;) {
            auto connected = co_await connect_relay_socket(address_ + std::string(kRelaySpoolQuery), options_,
                                                           t.connect_deadline);
            if (auto* detail = std::get_if<std::string>(&connected)) {
                relay_log()->warn("[zolvik/relay] connect failed: {}", *detail);
                if (!co_await after_failure()) co_return;
                continue;
            }
            auto connected_at = Clock::now();
            auto socket = std::get<std::shared_ptr<RelaySocket>>(std::move(connected));

            auto owner = co_await shared_->owner();
            if (!co_await socket->send(false, start_message(audio_recovery_, owner), t.send_deadline)) {
                socket->cut();
                if (!co_await after_drop(connected_at)) co_return;
                continue;
            }
            audio_recovery_ = true;

            if (!co_await flush_pending(*socket)) {
                socket->cut();
                if (!co_await after_drop(connected_at)) co_return;
                continue;
            }

            if (finish_pending_) {
                co_await socket->send(false, finish_message(finish_click_), t.send_deadline);
                co_await sleep_for(t.linger);
                co_await socket->close(t.send_deadline);
                co_return;
            }

            if (!co_await run_connected(std::move(socket))) co_return;
            if (!co_await after_drop(connected_at)) co_return;
        }
    }

private:
    //! Forgets the events the recording has taken: the channel is first in, first out, so those still
    //! in it are the newest handed over.
    void forget_taken() {
        for (auto queued = events_->size(); handed_.size() > queued; handed_.pop_front())
            handed_bytes_ -= handed_.front().bytes;
    }

    void hand_over(RelayEvent event) {
        Handed handed{relay_event_bytes(event), std::holds_alternative<RelayNotes>(event)};
        if (!events_->try_send(std::move(event))) return;
        handed_.push_back(handed);
        handed_bytes_ += handed.bytes;
    }

    //! Each note list carries the whole list: while the recording has not taken the last one handed
    //! over, a newer one waits here and replaces any that waited before it. Every other event is
    //! handed over at once, after the note list waiting, so the order stays.
    void emit(RelayEvent event) {
        forget_taken();
        if (auto* notes = std::get_if<RelayNotes>(&event); notes && !handed_.empty() && handed_.back().notes) {
            later_notes_ = std::move(*notes);
            return;
        }
        hand_over_later_notes();
        hand_over(std::move(event));
    }

    void hand_over_later_notes() {
        if (!later_notes_) return;
        hand_over(std::move(*later_notes_));
        later_notes_.reset();
    }

    //! Hands over the waiting note list once the recording has taken the one before it.
    void offer_later_notes() {
        forget_taken();
        if (later_notes_ && (handed_.empty() || !handed_.back().notes)) hand_over_later_notes();
    }

    //! False while the recording is behind with the events already handed over.
    bool events_have_room() {
        forget_taken();
        return handed_.size() < options_.timings.event_limit && handed_bytes_ < options_.timings.event_byte_limit;
    }

    void keep_pending(std::string frame) {
        if (options_.timings.pending_limit == 0) return;
        while (pending_audio_.size() >= options_.timings.pending_limit) pending_audio_.pop_front();
        pending_audio_.push_back(std::move(frame));
    }

    //! After a failed attempt: waits the next delay of the table, or ends the task "unreachable" when the
    //! table is used up or a finish is pending. False when the task has ended.
    Task<bool> after_failure() {
        const auto& t = options_.timings;
        if (attempts_ < t.backoff.size() && !finish_pending_) {
            if (!co_await wait_before_retry(t.backoff[attempts_])) co_return false;
            ++attempts_;
            co_return true;
        }
        emit(RelayEnded{"unreachable"});
        co_return false;
    }

    //! After a connection was lost. One that lasted counts as a success and is followed at once by a new
    //! attempt; one that ended within moments of the handshake counts as a failed attempt, so a relay
    //! that accepts and drops at once is not hammered. False when the task has ended.
    Task<bool> after_drop(Clock::time_point connected_at) {
        if (Clock::now() - connected_at >= options_.timings.steady_connection) {
            attempts_ = 0;
            co_return true;
        }
        co_return co_await after_failure();
    }

    //! Waits out one back-off delay while taking items off the queue. False when the queue closed.
    Task<bool> wait_before_retry(Millis delay) {
        auto deadline = Clock::now() + delay;
        for (;;) {
            auto ticket = queue_->wake.ticket();
            for (;;) {
                auto popped = queue_->try_pop();
                if (popped.closed) co_return false;
                if (!popped.item) break;
                if (auto* pcm = std::get_if<RelayPcm>(&*popped.item)) {
                    keep_pending(encode_pcm_frame(pcm->ms, pcm->samples));
                } else if (auto* finish = std::get_if<RelayFinish>(&*popped.item)) {
                    finish_pending_ = true;
                    finish_click_ = finish->click_to_finish_ms;
                }
            }
            auto left = remaining_until(deadline);
            if (left.count() == 0) co_return true;
            co_await with_timeout(left, queue_->wake.notified(ticket));
        }
    }

    //! Sends the kept audio, oldest first. A frame whose send fails is lost.
    Task<bool> flush_pending(RelaySocket& socket) {
        while (!pending_audio_.empty()) {
            auto frame = std::move(pending_audio_.front());
            pending_audio_.pop_front();
            if (!co_await socket.send(true, std::move(frame), options_.timings.send_deadline)) co_return false;
        }
        co_return true;
    }

    Task<void> handle_server_message(const std::string& text) {
        auto message = parse_server_message(text, cards_);
        if (auto* event = std::get_if<RelayEvent>(&message)) {
            emit(std::move(*event));
        } else if (auto* owner = std::get_if<ServerOwner>(&message)) {
            co_await shared_->set_owner(std::move(owner->token));
        } else if (auto* error = std::get_if<ServerError>(&message)) {
            relay_log()->warn("[zolvik/relay] {}", error->raw);
        }
    }

    //! The connected state. True when the task should connect again, false when it has ended.
    Task<bool> run_connected(std::shared_ptr<RelaySocket> socket) {
        const auto& t = options_.timings;
        auto link = std::make_shared<Link>();
        link->socket = socket;
        link->queue = queue_;
        link->limit = t.inbound_limit;
        link->byte_limit = t.inbound_byte_limit;
        LinkDone link_done{*link};
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, read_loop(link),
                       [](std::exception_ptr error) { runtime::report_escape(kRelayTarget, error); });

        // Neither side has priority: the two sources take turns when both have something.
        bool queue_first = true;
        for (;;) {
            auto ticket = queue_->wake.ticket();
            bool acted = false;
            for (int side = 0; side < 2 && !acted; ++side) {
                bool from_queue = (side == 0) == queue_first;
                if (from_queue) {
                    auto popped = queue_->try_pop();
                    if (popped.closed) {
                        co_await socket->send(false, finish_message(std::nullopt), t.send_deadline);
                        co_await linger(*link);
                        co_return false;
                    }
                    if (!popped.item) continue;
                    acted = true;
                    if (auto* pcm = std::get_if<RelayPcm>(&*popped.item)) {
                        auto frame = encode_pcm_frame(pcm->ms, pcm->samples);
                        if (!co_await socket->send(true, frame, t.send_deadline)) {
                            keep_pending(std::move(frame));
                            socket->cut();
                            co_return true;
                        }
                    } else if (auto* raw = std::get_if<RelayRaw>(&*popped.item)) {
                        // A picture that is late is lost; the connection and the audio behind it go on.
                        co_await socket->send_unless_late(true, encode_picture_frame(raw->bytes), t.send_deadline);
                    } else {
                        auto& finish = std::get<RelayFinish>(*popped.item);
                        co_await socket->send(false, finish_message(finish.click_to_finish_ms), t.send_deadline);
                        co_await linger(*link);
                        co_return false;
                    }
                } else {
                    if (link->empty()) continue;
                    if (!events_have_room()) continue;
                    auto in = link->pop();
                    acted = true;
                    switch (in->kind) {
                        case RelayInbound::Kind::Text: co_await handle_server_message(in->data); break;
                        case RelayInbound::Kind::Binary: break;
                        case RelayInbound::Kind::Closed:
                            if (ends_relay(in->code)) {
                                relay_log()->info("[zolvik/relay] closed by server: {} {}", in->code, in->reason);
                                emit(RelayEnded{in->reason});
                                socket->cut();
                                co_return false;
                            }
                            socket->cut();
                            co_return true;
                        case RelayInbound::Kind::Broken: socket->cut(); co_return true;
                    }
                }
            }
            queue_first = !queue_first;
            offer_later_notes();
            if (acted) continue;
            // Held back or idle alike, what comes next (an item, a message, an event taken) wakes it.
            co_await queue_->wake.notified(ticket);
        }
    }

    //! Keeps applying the relay's texts for one linger period after "finish", then closes.
    Task<void> linger(Link& link) {
        auto deadline = Clock::now() + options_.timings.linger;
        bool ended = false;
        while (!ended) {
            auto ticket = queue_->wake.ticket();
            while (!link.empty() && events_have_room()) {
                auto in = link.pop();
                if (in->kind == RelayInbound::Kind::Text) {
                    co_await handle_server_message(in->data);
                } else if (in->kind != RelayInbound::Kind::Binary) {
                    ended = true;
                    break;
                }
            }
            if (ended) break;
            auto left = remaining_until(deadline);
            if (left.count() == 0) break;
            offer_later_notes();
            co_await with_timeout(left, queue_->wake.notified(ticket));
        }
        co_await link.socket->close(options_.timings.send_deadline);
    }

    std::string address_;
    std::shared_ptr<RelayQueue> queue_;
    std::shared_ptr<Channel<RelayEvent>> events_;
    std::shared_ptr<RelayShared> shared_;
    RelayOptions options_;

    std::deque<std::string> pending_audio_;
    std::size_t attempts_ = 0;
    CardList cards_;
    bool audio_recovery_ = false;
    //! What was handed to the recording and may not have been taken yet, oldest first.
    struct Handed {
        std::size_t bytes = 0;
        bool notes = false;
    };
    std::deque<Handed> handed_;
    std::size_t handed_bytes_ = 0;
    std::optional<RelayNotes> later_notes_;
    bool finish_pending_ = false;
    std::optional<std::uint64_t> finish_click_;
};

Task<void> run_relay(std::shared_ptr<RelayRun> run) { co_await run->run(); }

}  // namespace

RelayHandle start_relay(std::string address, std::shared_ptr<Channel<RelayEvent>> events,
                        std::optional<std::string> owner, RelayShared::OwnerCallback on_owner, RelayOptions options) {
    auto queue = std::make_shared<RelayQueue>(options.timings.queue_capacity);
    auto shared = std::make_shared<RelayShared>(std::move(owner), std::move(on_owner));
    RelayHandle handle{std::make_shared<RelaySender>(queue), shared, options.timings.hand_over_deadline};
    auto run = std::make_shared<RelayRun>(std::move(address), queue, std::move(events), shared, std::move(options));
    // One strand per relay: the socket's reader and writer run side by side and must never overlap.
    asio::co_spawn(asio::make_strand(runtime::task_pool()), run_relay(std::move(run)),
                   [](std::exception_ptr error) { runtime::report_escape(kRelayTarget, error); });
    return handle;
}

bool push_relay_item(const RelayHandle& handle, RelayItem item) {
    if (!handle.queue) return false;
    bool audio = std::holds_alternative<RelayPcm>(item);
    auto pushed = handle.queue->queue().try_push(item);
    if (pushed == RelayQueue::Push::Full && audio) relay_log()->debug("[zolvik/relay] audio queue full; frame dropped");
    return pushed == RelayQueue::Push::Queued;
}

Task<bool> relay_send_timeout(const RelayHandle& handle, RelayItem item) {
    if (!handle.queue) co_return false;
    auto sender = handle.queue;  // the handle may go while we wait
    auto& queue = sender->queue();
    auto deadline = Clock::now() + handle.hand_over_deadline;
    for (;;) {
        auto ticket = queue.room.ticket();
        switch (queue.try_push(item)) {
            case RelayQueue::Push::Queued: co_return true;
            case RelayQueue::Push::Closed: co_return false;
            case RelayQueue::Push::Full: break;
        }
        auto left = remaining_until(deadline);
        if (left.count() == 0) co_return false;
        co_await with_timeout(left, queue.room.notified(ticket));
    }
}

Task<std::optional<std::string>> current_owner(const RelayHandle& handle) {
    if (!handle.shared) co_return std::nullopt;
    co_return co_await handle.shared->owner();
}

}  // namespace zolvik

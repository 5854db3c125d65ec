/*
 * Runs a scripted WebSocket relay for tests. Each connection gets a record in shared State, and
 * two coroutines serve it together: the reader takes client messages, stores them or hands them to
 * the listener, and queues the cues they set off; the actor waits until each queued cue is due,
 * then sends its texts, closes or drops. Tests add cues and read or wait on the records through
 * TestRelay, all under one mutex whose changes wake any waiters.
 */
#include "support/test_server/relay_routes.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace zolvik::test {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

std::string type_of(const std::string& text) {
    auto parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    // Text that is not a JSON object, or has no string "type", gives an empty type, which matches
    // no text cue.
    if (!parsed.is_object()) return {};
    auto type = parsed.find("type");
    return type != parsed.end() && type->is_string() ? type->get<std::string>() : std::string();
}

}  // namespace

std::vector<std::string> RelayConnectionRecord::texts() const {
    std::vector<std::string> out;
    for (const auto& m : messages)
        if (!m.binary) out.push_back(m.data);
    return out;
}

std::vector<std::string> RelayConnectionRecord::binaries() const {
    std::vector<std::string> out;
    for (const auto& m : messages)
        if (m.binary) out.push_back(m.data);
    return out;
}

std::string relay_owner_message(const std::string& token) {
    return Json{{"type", "relay-owner"}, {"token", token}}.dump();
}
std::string partial_message(const std::string& text) { return Json{{"type", "partial"}, {"text", text}}.dump(); }
std::string final_message(const std::string& text, std::uint64_t end_ms) {
    return Json{{"type", "final"}, {"text", text}, {"endMs", end_ms}}.dump();
}
std::string card_message(const std::string& op, const std::string& id, const std::string& title,
                         const std::string& kind, std::uint64_t ordinal) {
    return Json{{"type", "card"},
                {"op", op},
                {"task", {{"id", id}, {"title", title}, {"kind", kind}, {"ordinal", ordinal}}}}
        .dump();
}

struct TestRelay::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<RelayConnectionRecord> connections;
    std::vector<RelayCue> cues;
    TestRelay::Listener listener;

    template <class F>
    void change(F f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        // Waiters are notified after the lock is released, so wait_until wakes and can take the
        // lock to see the change.
        changed.notify_all();
    }

    std::vector<RelayCue> take_matching(std::size_t index, const std::string& type, std::size_t binaries, bool binary) {
        std::lock_guard lock(mutex);
        std::vector<RelayCue> out;
        for (auto it = cues.begin(); it != cues.end();) {
            // A binary message matches a cue with an empty after_type whose after_binary equals
            // the count of binary messages so far. Example: after_binary 3 fires on the third
            // binary message, so even a cue that is not once fires only once.
            bool hit = (!it->connection || *it->connection == index) &&
                       (binary ? it->after_type.empty() && it->after_binary == binaries
                               : !it->after_type.empty() && it->after_type == type);
            if (!hit) {
                ++it;
                continue;
            }
            out.push_back(*it);
            // A once cue is removed after it fires; other text cues stay and fire again on every
            // matching message.
            it = it->once ? cues.erase(it) : it + 1;
        }
        return out;
    }

    asio::awaitable<void> serve(WebSocketConnection& ws) {
        std::size_t index = 0;
        change([&] {
            // Records are only ever appended, so this index keeps naming this connection's record
            // for its whole life.
            index = connections.size();
            connections.push_back(RelayConnectionRecord{ws.request().target, {}, std::chrono::steady_clock::now(), {}, false});
        });

        struct Due {
            std::chrono::steady_clock::time_point at;
            RelayCue cue;
        };
        std::deque<Due> todo;
        bool reading_done = false;
        // The actor sleeps on `kick` whenever nothing is due, and the reader cancels it to wake
        // the actor.
        asio::steady_timer kick(co_await asio::this_coro::executor);

        auto reader = [&]() -> asio::awaitable<void> {
            std::size_t binaries = 0;
            for (;;) {
                auto message = co_await ws.read();
                if (!message) break;
                if (message->binary) ++binaries;
                std::string type = message->binary ? std::string() : type_of(message->data);
                // With a listener set, messages go to it instead of the record, so `messages`
                // stays empty.
                if (listener)
                    listener(ws.request(), *message);
                else
                    change([&] { connections[index].messages.push_back(*message); });
                // Reading stops for the longest pause_reading among the cues that fired, which
                // holds back the client's later messages.
                std::chrono::milliseconds pause{0};
                for (auto& cue : take_matching(index, type, binaries, message->binary)) {
                    pause = std::max(pause, cue.pause_reading);
                    todo.push_back(Due{std::chrono::steady_clock::now() + cue.delay, std::move(cue)});
                }
                // Cues run in the order they were queued, so a cue with a short delay queued after
                // one with a long delay still waits for that one.
                kick.cancel();
                if (pause.count() > 0) {
                    asio::steady_timer paused(co_await asio::this_coro::executor, pause);
                    co_await paused.async_wait(asio::as_tuple(asio::use_awaitable));
                }
            }
            // After the client side ends, the actor still runs every cue already queued, then
            // returns.
            reading_done = true;
            kick.cancel();
        };

        auto actor = [&]() -> asio::awaitable<void> {
            for (;;) {
                if (todo.empty()) {
                    if (reading_done) co_return;
                    // An expiry of time_point::max means the wait ends only when the reader
                    // cancels the timer.
                    kick.expires_at(std::chrono::steady_clock::time_point::max());
                    co_await kick.async_wait(asio::as_tuple(asio::use_awaitable));
                    continue;
                }
                auto due = std::move(todo.front());
                todo.pop_front();
                asio::steady_timer wait(co_await asio::this_coro::executor, due.at);
                // as_tuple hands back the wait's error instead of throwing it.
                co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
                for (auto& text : due.cue.send) {
                    // texts_sent counts only the sends that report success.
                    if (co_await ws.send_text(text)) change([&] { ++connections[index].texts_sent; });
                }
                if (due.cue.close) co_await ws.close(due.cue.close->first, due.cue.close->second);
                if (due.cue.drop) ws.drop();
            }
        };

        using namespace asio::experimental::awaitable_operators;
        // The && operator waits for both coroutines: the reader ends with the client side, and the
        // actor ends once nothing is left to do.
        co_await (reader() && actor());
        // `ended` is set only after both coroutines finish, so a test waiting on it also sees
        // every due cue carried out.
        change([&] {
            connections[index].ended = true;
            connections[index].client_close_code = ws.peer_close_code();
        });
    }
};

TestRelay::TestRelay(TestServer& server, std::string pattern) : state_(std::make_shared<State>()) {
    // The route keeps its own shared_ptr to State, so State stays alive as long as the server
    // holds the route, even after this TestRelay is gone.
    server.add_websocket_route(std::move(pattern), [state = state_](WebSocketConnection& ws) { return state->serve(ws); });
}

TestRelay::TestRelay(TestServer& server, std::string pattern, Listener listener) : state_(std::make_shared<State>()) {
    // The listener is set before the route is registered, so no connection can start without it.
    state_->listener = std::move(listener);
    server.add_websocket_route(std::move(pattern), [state = state_](WebSocketConnection& ws) { return state->serve(ws); });
}

// No notify here, because waiters look only at connection records. A new cue applies to messages
// that arrive after it is added.
void TestRelay::add_cue(RelayCue cue) {
    std::lock_guard lock(state_->mutex);
    state_->cues.push_back(std::move(cue));
}

std::vector<RelayConnectionRecord> TestRelay::connections() const {
    std::lock_guard lock(state_->mutex);
    // A copy is returned, so the caller can read it without holding the mutex.
    return state_->connections;
}

bool TestRelay::wait_until(const std::function<bool(const std::vector<RelayConnectionRecord>&)>& ready,
                           std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    // `ready` runs under the lock, once at the start and again after each change. The result is
    // false if the limit passes before `ready` holds.
    return state_->changed.wait_for(lock, limit, [&] { return ready(state_->connections); });
}

}  // namespace zolvik::test

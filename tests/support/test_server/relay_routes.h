#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_server/test_server.h"

namespace zolvik::test {

//! Something the test relay does when a client's message arrives.
struct RelayCue {
    //! Only on this connection (counted from 0 in arrival order); any connection when empty.
    std::optional<std::size_t> connection{};
    //! Triggered by a text message with this "type" ("start", "finish"); or, when empty, by the
    //! `after_binary`-th binary frame of the connection (counted from 1).
    std::string after_type{};
    std::size_t after_binary = 0;
    //! Counted from the trigger. The cues of one connection run one after the other.
    std::chrono::milliseconds delay{0};
    //! Texts to send, in order.
    std::vector<std::string> send{};
    //! Then a close frame with this code and reason ...
    std::optional<std::pair<std::uint16_t, std::string>> close{};
    //! ... or the TCP connection cut without one.
    bool drop = false;
    //! The server then reads nothing more from the connection for this long, so what the client sends
    //! backs up.
    std::chrono::milliseconds pause_reading{0};
    //! Used once (the default) or for every match.
    bool once = true;
};

//! What one relay connection saw.
struct RelayConnectionRecord {
    std::string target;
    std::vector<WebSocketConnection::Message> messages;
    std::chrono::steady_clock::time_point opened;
    //! The client's close code, once the connection ended with a close frame from the client.
    std::optional<std::uint16_t> client_close_code;
    bool ended = false;
    //! How many of the cues' texts the relay has written to the connection so far.
    std::size_t texts_sent = 0;

    std::vector<std::string> texts() const;
    std::vector<std::string> binaries() const;
};

// Downward messages as the server writes them.
std::string relay_owner_message(const std::string& token);
std::string partial_message(const std::string& text);
std::string final_message(const std::string& text, std::uint64_t end_ms);
std::string card_message(const std::string& op, const std::string& id, const std::string& title,
                         const std::string& kind, std::uint64_t ordinal);

//! The live relay of the test server at "/relay/{id}" (or another path pattern): records what every
//! connection sends and plays the cues the test has set.
class TestRelay {
public:
    static constexpr const char* kRoute = "WS /relay/{id}";
    //! Where the API's create answer points recordings ("wsAudioPath").
    static constexpr const char* kRecordingAudioPath = "/api/zolviks/{id}/audio";

    //! Sees every message a connection sends, with the connection's upgrade request, on the server's
    //! thread as it arrives.
    using Listener = std::function<void(const Request& upgrade, const WebSocketConnection::Message& message)>;

    explicit TestRelay(TestServer& server, std::string pattern = "/relay/{id}");
    //! A relay that hands every message to `listener` and keeps none in its record (the connections are
    //! still listed), for a server that runs for hours.
    TestRelay(TestServer& server, std::string pattern, Listener listener);

    void add_cue(RelayCue cue);
    std::vector<RelayConnectionRecord> connections() const;
    //! Waits until `ready` holds for the connections; false when `limit` passed first.
    bool wait_until(const std::function<bool(const std::vector<RelayConnectionRecord>&)>& ready,
                    std::chrono::milliseconds limit) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zolvik::test

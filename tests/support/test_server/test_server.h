#pragma once

#include <atomic>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zolvik::test {

//! One request as the server received it.
struct Request {
    std::string method;  //!< "GET", "POST", "DELETE", ...; "WS" for a WebSocket upgrade
    std::string target;  //!< path and query exactly as sent
    std::string path;    //!< the path without the query, not decoded
    std::string route;   //!< the key of the route that took it ("POST /api/zolviks/{id}/stop"), empty when none
    //! Query pairs, form-decoded, in the order sent (a key may repeat).
    std::vector<std::pair<std::string, std::string>> query;
    //! Values of the route pattern's {name} segments.
    std::map<std::string, std::string> params;
    //! Headers in the order sent; names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    //! When the request was read in full (before any fault's delay).
    std::chrono::steady_clock::time_point arrived{};

    //! The first header of that name (compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
    //! The last value of a query key.
    std::optional<std::string> query_value(std::string_view key) const;
    std::string param(const std::string& name) const;
};

//! An answer from a handler.
struct Response {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    static Response json(std::string body, unsigned status = 200);
    static Response text(std::string body, unsigned status = 200, std::string content_type = "text/plain");
    static Response empty(unsigned status = 204);
    static Response redirect(std::string location, unsigned status = 302);
};

//! A fault applied to a route instead of (or before) its handler. The request is recorded either way.
//! Holds the requests of a `Fault::held` until the test opens it.
class FaultGate {
public:
    void open() { open_ = true; }
    bool is_open() const { return open_; }

private:
    std::atomic<bool> open_{false};
};

struct Fault {
    //! Answer with this status (and `body`) without calling the handler.
    std::optional<unsigned> status;
    std::string body;
    std::string content_type = "application/json";
    //! Wait this long before answering, dropping or calling the handler.
    std::chrono::milliseconds delay{0};
    //! Close the connection without any answer.
    bool drop = false;
    //! Sent as the answer's "location" header (with `status`).
    std::optional<std::string> location;
    //! Wait, before the delay, until this gate is open.
    std::shared_ptr<FaultGate> gate;

    static Fault answer(unsigned status, std::string body = {}, std::string content_type = "application/json");
    static Fault delayed(std::chrono::milliseconds delay);
    static Fault dropped();
    //! Holds the request until `gate` opens, then handles it as usual.
    static Fault held(std::shared_ptr<FaultGate> gate);
    //! Answers `status` with a "location" header pointing at `location`.
    static Fault redirect(std::string location, unsigned status = 307);
};

//! The server side of one WebSocket connection, handed to a WebSocket route's handler. All calls must
//! come from the handler's coroutine (or others on the server's executor); one read and one write may
//! be outstanding at once.
class WebSocketConnection {
public:
    struct Message {
        bool binary = false;
        std::string data;
    };

    virtual ~WebSocketConnection() = default;
    //! The upgrade request.
    virtual const Request& request() const = 0;
    //! The next message; nothing once the peer closed or the connection broke.
    virtual boost::asio::awaitable<std::optional<Message>> read() = 0;
    //! False when the message could not be sent.
    virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;
    virtual boost::asio::awaitable<bool> send_binary(std::string bytes) = 0;
    //! A clean close with a code and a reason.
    virtual boost::asio::awaitable<void> close(std::uint16_t code, std::string reason) = 0;
    //! Cuts the TCP connection without a close frame.
    virtual void drop() = 0;
    //! The code of the peer's close frame, once one arrived.
    virtual std::optional<std::uint16_t> peer_close_code() const = 0;
};

//! How much of what it received the server keeps for `received`; past either limit the oldest
//! requests go first.
struct RecordLimits {
    std::size_t requests = 4096;
    std::size_t body_bytes = 128u << 20;
};

using HttpHandler = std::function<Response(const Request&)>;
using WebSocketHandler = std::function<boost::asio::awaitable<void>(WebSocketConnection&)>;

//! A loopback HTTP and WebSocket server for tests, run on a thread of its own.
//!
//! Routes are a table of method and path pattern. A pattern is a path whose segments may be "{name}",
//! matching one non-empty segment (its value lands in `Request::params`). The route's key, used for
//! faults and the record, is the method, a space and the pattern ("POST /api/zolviks/{id}/stop"; "WS"
//! as the method of WebSocket routes). Requests that match no route get 404 and are recorded with an
//! empty route key.
//!
//! Each area of the server keeps its routes and their state in a file of its own (`api_routes.cpp`,
//! `relay_routes.cpp`, ...) with an `install_*_routes(TestServer&)` function that tests call, and that
//! main.cpp calls for the `zolvik-test-server` program.
class TestServer {
public:
    //! Binds 127.0.0.1 on `port` (0: any free port) and starts serving at once.
    explicit TestServer(std::uint16_t port = 0, RecordLimits limits = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const;
    //! "http://127.0.0.1:PORT", no trailing "/".
    std::string base_url() const;
    //! "ws://127.0.0.1:PORT", no trailing "/".
    std::string ws_url() const;

    //! Adds or replaces a route. Safe while serving. Handlers run on the server's thread and must not
    //! block for long; use a fault's delay for slow answers.
    void add_route(std::string method, std::string pattern, HttpHandler handler);
    void add_websocket_route(std::string pattern, WebSocketHandler handler);

    //! A fault for every request of a route until cleared.
    void set_fault(const std::string& route, Fault fault);
    //! Faults used once each, in order, before the lasting one (if any) applies again.
    void push_fault(const std::string& route, Fault fault);
    void clear_faults(const std::string& route);
    void clear_all_faults();

    //! What is kept of what was received, in arrival order (requests are recorded as they arrive, before
    //! any delay): the newest requests within the server's `RecordLimits`.
    std::vector<Request> received() const;
    //! What one route received.
    std::vector<Request> received(const std::string& route) const;
    void clear_received();
    //! Waits until the route has received at least `count` requests (kept or not since the last
    //! `clear_received`); false when `limit` passed first.
    bool wait_for(const std::string& route, std::size_t count, std::chrono::milliseconds limit) const;

    //! Stops serving, closes every connection and joins the thread. Called by the destructor.
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

//! A loopback port that was free a moment ago and on which nothing listens: connecting to it is refused.
std::uint16_t unused_loopback_port();

}  // namespace zolvik::test

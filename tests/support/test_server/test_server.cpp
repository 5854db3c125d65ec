#include "support/test_server/test_server.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace zolvik::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Makes each awaited operation return its error code as a value instead of throwing, so every
// await below checks the code itself.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// Segments and pages are a few megabytes at most; this only stops a runaway client.
constexpr std::uint64_t kBodyLimit = 256ull * 1024 * 1024;

// Compares case-insensitively byte by byte, as HTTP header names require.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Splits at every slash and keeps empty parts: "/r/x" gives ["", "r", "x"], and "/r/x/" gives four
// parts. A trailing slash therefore never matches a route without one.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        parts.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// `key` is the method and pattern joined by a space, the name that faults, records and waits use.
// Only the handler that fits `method` is set.
struct Route {
    std::string method;
    std::vector<std::string> segments;
    std::string key;
    HttpHandler http;
    WebSocketHandler websocket;
};

// Needs the same number of segments. A segment written as {name} with at least one character
// inside binds any non-empty part, and any other segment must match exactly. Matching "/r/{id}"
// against "/r/abc" yields {id: "abc"}.
std::optional<std::map<std::string, std::string>> match(const Route& route, const std::vector<std::string>& path) {
    if (route.segments.size() != path.size()) return std::nullopt;
    std::map<std::string, std::string> params;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto& want = route.segments[i];
        if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
            if (path[i].empty()) return std::nullopt;
            params[want.substr(1, want.size() - 2)] = path[i];
        } else if (want != path[i]) {
            return std::nullopt;
        }
    }
    return params;
}

// The path is the target up to the first '?'. Query pairs are decoded with '+' read as a space,
// and repeated keys are kept in order. A target that does not parse as origin form leaves the
// query empty.
Request to_record(const http::request<http::string_body>& req) {
    Request out;
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    out.path = out.target.substr(0, out.target.find('?'));
    for (const auto& field : req) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.body = req.body();
    out.arrived = std::chrono::steady_clock::now();
    auto parsed = boost::urls::parse_origin_form(out.target);
    if (parsed) {
        boost::urls::encoding_opts opts;
        opts.space_as_plus = true;
        for (auto param : parsed->params(opts)) out.query.emplace_back(param.key, param.value);
    }
    return out;
}

// Adapts a Beast WebSocket stream to the WebSocketConnection interface that route handlers use; it
// owns the socket after the upgrade.
class BeastConnection final : public WebSocketConnection {
public:
    BeastConnection(tcp::socket socket, Request request) : ws_(std::move(socket)), request_(std::move(request)) {}

    websocket::stream<beast::tcp_stream>& stream() { return ws_; }

    const Request& request() const override { return request_; }

    // Reads one whole message and returns nothing on any error. A close frame from the peer also
    // records that peer's close code.
    asio::awaitable<std::optional<Message>> read() override {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws_.async_read(buffer, kAsTuple);
        if (ec) {
            if (ec == websocket::error::closed) peer_code_ = static_cast<std::uint16_t>(ws_.reason().code);
            co_return std::nullopt;
        }
        // The flag is true for binary frames, since got_text() reports the type of the message
        // just read.
        co_return Message{!ws_.got_text(), beast::buffers_to_string(buffer.data())};
    }

    asio::awaitable<bool> send_text(std::string text) override { co_return co_await send(false, std::move(text)); }
    asio::awaitable<bool> send_binary(std::string bytes) override { co_return co_await send(true, std::move(bytes)); }

    // Does nothing once the stream is closed; otherwise it sends the close frame and awaits the
    // handshake, ignoring errors.
    asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
        if (!ws_.is_open()) co_return;
        websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
        co_await ws_.async_close(why, kAsTuple);
    }

    // Cuts the TCP connection without a close frame; errors are ignored because the socket may
    // already be gone.
    void drop() override {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    std::optional<std::uint16_t> peer_close_code() const override { return peer_code_; }

private:
    // Sets the frame type for this write alone and returns true only when the whole message was
    // written.
    asio::awaitable<bool> send(bool binary, std::string data) {
        ws_.binary(binary);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(data), kAsTuple);
        co_return !ec;
    }

    websocket::stream<beast::tcp_stream> ws_;
    Request request_;
    std::optional<std::uint16_t> peer_code_;
};

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

// Returns the value of the last pair with this key, so "a=1&a=2" gives "2".
std::optional<std::string> Request::query_value(std::string_view key) const {
    std::optional<std::string> found;
    for (const auto& [k, v] : query)
        if (k == key) found = v;
    return found;
}

// An unknown name gives an empty string, which a route cannot bind, since placeholders never match
// empty parts.
std::string Request::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

Response Response::json(std::string body, unsigned status) {
    return Response{status, {{"content-type", "application/json"}}, std::move(body)};
}

Response Response::text(std::string body, unsigned status, std::string content_type) {
    return Response{status, {{"content-type", std::move(content_type)}}, std::move(body)};
}

Response Response::empty(unsigned status) { return Response{status, {}, {}}; }

Response Response::redirect(std::string location, unsigned status) {
    return Response{status, {{"location", std::move(location)}}, {}};
}

// Each factory fills one aspect of a Fault and leaves the rest at their defaults; serve() applies
// the gate, then the delay, then the drop, then the status.
Fault Fault::answer(unsigned status, std::string body, std::string content_type) {
    Fault fault;
    fault.status = status;
    fault.body = std::move(body);
    fault.content_type = std::move(content_type);
    return fault;
}

Fault Fault::delayed(std::chrono::milliseconds delay) {
    Fault fault;
    fault.delay = delay;
    return fault;
}

Fault Fault::held(std::shared_ptr<FaultGate> gate) {
    Fault fault;
    fault.gate = std::move(gate);
    return fault;
}

Fault Fault::dropped() {
    Fault fault;
    fault.drop = true;
    return fault;
}

Fault Fault::redirect(std::string location, unsigned status) {
    Fault fault;
    fault.status = status;
    fault.location = std::move(location);
    return fault;
}

// State shared by the server thread and the test's calls. The members from `mutex` down are
// guarded by that mutex.
struct TestServer::State {
    struct Faults {
        std::optional<Fault> lasting;
        std::deque<Fault> once;
    };

    // stop() destroys the context (and with it the pending coroutines) before any member below goes.
    std::optional<asio::io_context> io;
    std::optional<tcp::acceptor> acceptor;
    std::thread thread;
    std::uint16_t port = 0;
    bool stopped = false;

    // `arrived` is signalled after each recorded request so that wait_for can re-check the counts.
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<Route> routes;
    std::map<std::string, Faults> faults;
    RecordLimits limits;
    //! The newest requests within `limits`, and the bytes of their bodies.
    std::deque<Request> received;
    std::size_t received_bytes = 0;
    //! Every request that arrived, by route key, kept or not.
    std::map<std::string, std::size_t> arrivals;

    struct Found {
        std::string key;
        std::map<std::string, std::string> params;
        HttpHandler http;
        WebSocketHandler websocket;
        std::optional<Fault> fault;
        bool path_known = false;
    };

    // Takes the first route whose path matches, in insertion order. Any path match sets
    // `path_known`, so a wrong method can answer 405 instead of 404. Method "*" accepts every
    // method. A queued one-shot fault is consumed before the lasting one is used.
    Found find(const std::string& method, const std::string& path) {
        auto segments = split_path(path);
        Found found;
        std::lock_guard lock(mutex);
        for (const auto& route : routes) {
            auto params = match(route, segments);
            if (!params) continue;
            found.path_known = true;
            if (route.method != method && route.method != "*") continue;
            found.key = route.key;
            found.params = std::move(*params);
            found.http = route.http;
            found.websocket = route.websocket;
            break;
        }
        // Faults are looked up only for a matched route, so paths without a route never consume a
        // queued fault.
        if (!found.key.empty()) {
            auto it = faults.find(found.key);
            if (it != faults.end()) {
                if (!it->second.once.empty()) {
                    found.fault = it->second.once.front();
                    it->second.once.pop_front();
                } else {
                    found.fault = it->second.lasting;
                }
            }
        }
        return found;
    }

    // Counts the request under its route key even when it is not kept, so waits still see it.
    void record(const Request& request) {
        {
            std::lock_guard lock(mutex);
            ++arrivals[request.route];
            // A body larger than the whole byte budget is never kept, and `requests` 0 keeps
            // nothing.
            if (limits.requests > 0 && request.body.size() <= limits.body_bytes) {
                received.push_back(request);
                received_bytes += request.body.size();
            }
            // Evicts the oldest requests until both the request count and the byte total fit.
            while (received.size() > limits.requests || received_bytes > limits.body_bytes) {
                received_bytes -= received.front().body.size();
                received.pop_front();
            }
        }
        // Notifies after the lock is released, so woken waiters can take the mutex at once.
        arrived.notify_all();
    }

    // A route with the same key replaces the old one in place, keeping its position in the match
    // order.
    void add(Route route) {
        std::lock_guard lock(mutex);
        auto same = std::find_if(routes.begin(), routes.end(), [&](const Route& r) { return r.key == route.key; });
        if (same != routes.end())
            *same = std::move(route);
        else
            routes.push_back(std::move(route));
    }

    // Ends when the acceptor is cancelled or closed, as in stop(); other accept errors are
    // retried. Each connection runs detached in its own coroutine.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(kAsTuple);
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
                continue;
            }
            asio::co_spawn(*io, serve(std::move(socket)), asio::detached);
        }
    }

    // Serves requests one after another on a connection kept alive. Each request goes through
    // lookup, recording, faults, then the handler. The connection ends on a read error, a drop, a
    // WebSocket upgrade or an answer that does not keep the connection alive.
    asio::awaitable<void> serve(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        for (;;) {
            // A fresh parser for each request because a parser handles one message; the body limit
            // stops oversized bodies with a read error.
            http::request_parser<http::string_body> parser;
            parser.body_limit(kBodyLimit);
            auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, kAsTuple);
            if (read_error) co_return;
            auto req = parser.release();

            Request rec = to_record(req);
            const bool upgrade = websocket::is_upgrade(req);
            // An upgrade is looked up and recorded under method "WS", so it matches only WebSocket
            // routes.
            auto found = find(upgrade ? "WS" : rec.method, rec.path);
            rec.route = found.key;
            rec.params = found.params;
            if (upgrade) rec.method = "WS";
            // The request is recorded before any fault runs, so a held, delayed or dropped request
            // still counts.
            record(rec);

            // A held request polls its gate every 5 ms on the server's thread and waits for as
            // long as the gate stays shut.
            if (found.fault && found.fault->gate) {
                while (!found.fault->gate->is_open()) {
                    asio::steady_timer poll(stream.get_executor(), std::chrono::milliseconds(5));
                    co_await poll.async_wait(kAsTuple);
                }
            }
            if (found.fault && found.fault->delay.count() > 0) {
                asio::steady_timer timer(stream.get_executor(), found.fault->delay);
                co_await timer.async_wait(kAsTuple);
            }
            if (found.fault && found.fault->drop) {
                beast::error_code ignored;
                stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                stream.socket().close(ignored);
                co_return;
            }

            Response answer;
            // A fault with a status answers in place of the handler, even for a WebSocket upgrade,
            // which then gets a plain HTTP answer.
            if (found.fault && found.fault->status) {
                answer = Response{*found.fault->status, {}, found.fault->body};
                if (!found.fault->body.empty()) answer.headers.emplace_back("content-type", found.fault->content_type);
                if (found.fault->location) answer.headers.emplace_back("location", *found.fault->location);
            } else if (found.key.empty()) {
                answer = Response::text("no route", found.path_known ? 405 : 404);
            } else if (upgrade) {
                co_await run_websocket(std::move(stream), std::move(req), std::move(rec), found.websocket);
                co_return;
            } else {
                // A handler exception becomes a 500 whose body carries the exception's message,
                // and the connection stays open.
                try {
                    answer = found.http(rec);
                } catch (const std::exception& error) {
                    answer = Response::text(std::string("handler failed: ") + error.what(), 500);
                }
            }

            http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
            for (const auto& [name, value] : answer.headers) res.set(name, value);
            res.body() = std::move(answer.body);
            // Keep-alive follows the request, and the write loop goes on only while it holds.
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            auto [write_error, written] = co_await http::async_write(stream, res, kAsTuple);
            // On a failed write or a non-keep-alive answer, only the sending side is shut; the
            // socket is closed when the stream goes out of scope.
            if (write_error || !res.keep_alive()) {
                beast::error_code ignored;
                stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
        }
    }

    // Takes over the connection from serve(). It completes the handshake and then runs the handler
    // until it returns.
    asio::awaitable<void> run_websocket(beast::tcp_stream stream, http::request<http::string_body> req, Request rec,
                                        WebSocketHandler handler) {
        // The socket is released from the tcp_stream, and the WebSocket stream below applies its
        // own suggested server timeouts instead.
        BeastConnection connection(stream.release_socket(), std::move(rec));
        auto& ws = connection.stream();
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws.read_message_max(kBodyLimit);
        auto [accept_error] = co_await ws.async_accept(req, kAsTuple);
        if (accept_error) co_return;
        try {
            co_await handler(connection);
        } catch (const std::exception&) {
            connection.drop();
            co_return;
        }
        // A handler that returns with the stream still open gets a normal close sent on its
        // behalf.
        if (ws.is_open()) co_await connection.close(websocket::close_code::normal, "");
    }
};

// Binds to loopback only. Port 0 lets the system choose, and the chosen port is read back. The
// accept loop is spawned before the thread starts running the context, so the first connection is
// already awaited.
TestServer::TestServer(std::uint16_t port, RecordLimits limits) : state_(std::make_unique<State>()) {
    auto& st = *state_;
    st.limits = limits;
    // A concurrency hint of 1 matches the single thread that runs this context.
    st.io.emplace(1);
    st.acceptor.emplace(*st.io);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    st.acceptor->open(endpoint.protocol());
    st.acceptor->set_option(tcp::acceptor::reuse_address(true));
    st.acceptor->bind(endpoint);
    st.acceptor->listen();
    st.port = st.acceptor->local_endpoint().port();
    asio::co_spawn(*st.io, st.accept_loop(), asio::detached);
    st.thread = std::thread([&st] { st.io->run(); });
}

TestServer::~TestServer() { stop(); }

// Only the first call has effect. The context is stopped and its thread joined before the acceptor
// and the context are destroyed, so no coroutine runs while members go away.
void TestServer::stop() {
    auto& st = *state_;
    if (st.stopped) return;
    st.stopped = true;
    st.io->stop();
    if (st.thread.joinable()) st.thread.join();
    // Destroying the context destroys the pending coroutines, which closes their sockets.
    st.acceptor.reset();
    st.io.reset();
}

std::uint16_t TestServer::port() const { return state_->port; }

std::string TestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::string TestServer::ws_url() const { return "ws://127.0.0.1:" + std::to_string(state_->port); }

void TestServer::add_route(std::string method, std::string pattern, HttpHandler handler) {
    Route route;
    route.key = method + " " + pattern;
    route.method = std::move(method);
    route.segments = split_path(pattern);
    route.http = std::move(handler);
    state_->add(std::move(route));
}

void TestServer::add_websocket_route(std::string pattern, WebSocketHandler handler) {
    Route route;
    route.key = "WS " + pattern;
    route.method = "WS";
    route.segments = split_path(pattern);
    route.websocket = std::move(handler);
    state_->add(std::move(route));
}

void TestServer::set_fault(const std::string& route, Fault fault) {
    std::lock_guard lock(state_->mutex);
    // Replaces the lasting fault for this route key; faults queued with push_fault are still used
    // first.
    state_->faults[route].lasting = std::move(fault);
}

// Queued faults are used one per request, in the order they were pushed, before any lasting fault.
void TestServer::push_fault(const std::string& route, Fault fault) {
    std::lock_guard lock(state_->mutex);
    state_->faults[route].once.push_back(std::move(fault));
}

void TestServer::clear_faults(const std::string& route) {
    std::lock_guard lock(state_->mutex);
    state_->faults.erase(route);
}

void TestServer::clear_all_faults() {
    std::lock_guard lock(state_->mutex);
    state_->faults.clear();
}

std::vector<Request> TestServer::received() const {
    std::lock_guard lock(state_->mutex);
    return {state_->received.begin(), state_->received.end()};
}

std::vector<Request> TestServer::received(const std::string& route) const {
    std::lock_guard lock(state_->mutex);
    std::vector<Request> out;
    for (const auto& request : state_->received)
        if (request.route == route) out.push_back(request);
    return out;
}

// Also resets the per-route counts, so wait_for counts only requests that arrive after this call.
void TestServer::clear_received() {
    std::lock_guard lock(state_->mutex);
    state_->received.clear();
    state_->received_bytes = 0;
    state_->arrivals.clear();
}

// Returns true as soon as `count` requests for this route key have arrived since the last clear,
// counting ones the record limits dropped; returns false once `limit` passes.
bool TestServer::wait_for(const std::string& route, std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->arrived.wait_for(lock, limit, [&] {
        auto it = state_->arrivals.find(route);
        return it != state_->arrivals.end() && it->second >= count;
    });
}

// Binds port 0 on loopback, reads the port the system gave, and releases it again when the
// acceptor is destroyed on return.
std::uint16_t unused_loopback_port() {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

}  // namespace zolvik::test

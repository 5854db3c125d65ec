/*
 * Opens and drives the client WebSocket to the relay, over plain TCP or TLS, using Beast.
 * `connect_relay_socket` parses the address, picks the plain or TLS socket type, caps inbound
 * message size and runs `open_socket`. That function takes the connection through name lookup, TCP
 * connect, the optional TLS handshake and the WebSocket handshake, all under one `Watchdog`. The
 * returned `BeastSocket` serialises writes through `writing_` and the `written_` notifier, so
 * `send` and `send_unless_late` wait for the write in flight before starting theirs. `send`,
 * `close` and connecting enforce their limits by cutting the TCP socket; `send_unless_late`
 * instead stops waiting and lets its write finish.
 */
#include "server/relay_socket.h"

#include <chrono>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "runtime/log.h"
#include "runtime/sync.h"
#include "server/log_targets.h"

namespace zolvik {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Completions yield the error code (and any result) as a tuple instead of throwing, so each step
// below checks its error in place.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

//! Runs `on_expiry` on the caller's strand when `limit` passes before the watchdog is destroyed. Every
//! deadline of the relay is enforced this way: cutting the socket ends whatever operation is pending.
class Watchdog {
public:
    Watchdog(const asio::any_io_executor& executor, Millis limit, std::function<void()> on_expiry)
        : state_(std::make_shared<State>(executor)) {
        state_->timer.expires_after(limit);
        // The handler keeps its own share of `State`, so it can still run safely after the
        // watchdog is gone. Cancelling only aborts a wait that has not completed yet; a handler
        // already queued still runs with no error. In that case `disarmed` stops it from calling
        // an action whose captures may no longer exist.
        state_->timer.async_wait([state = state_, action = std::move(on_expiry)](boost::system::error_code ec) {
            if (ec || state->disarmed) return;
            state->fired = true;
            action();
        });
    }
    ~Watchdog() {
        state_->disarmed = true;
        state_->timer.cancel();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    // True once the action has run; callers use it to tell a timeout apart from the error that the
    // cut caused.
    bool fired() const { return state_->fired; }

private:
    struct State {
        explicit State(const asio::any_io_executor& executor) : timer(executor) {}
        asio::steady_timer timer;
        bool disarmed = false;
        bool fired = false;
    };
    std::shared_ptr<State> state_;
};

// A `RelaySocket` over a Beast WebSocket stream whose lower layer is `Next`: either a TCP stream
// or TLS over one.
template <class Next>
class BeastSocket final : public RelaySocket, public std::enable_shared_from_this<BeastSocket<Next>> {
public:
    template <class... Args>
    explicit BeastSocket(std::shared_ptr<ssl::context> tls, Args&&... args)
        : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

    websocket::stream<Next>& stream() { return ws_; }

    Task<bool> send(bool binary, std::string data, Millis limit) override {
        Watchdog dog(ws_.get_executor(), limit, [this] { cut(); });
        // A cut ends the write still running, so this wait ends with the watchdog at the latest.
        for (;;) {
            auto ticket = written_.ticket();
            if (!writing_) break;
            co_await written_.notified(ticket);
        }
        // Set before the write starts, so a second sender arriving during it waits in the loop
        // above.
        writing_ = true;
        co_await write(binary, std::move(data));
        // `write` stores its result before clearing `writing_`; a cut by the watchdog shows up
        // here as false.
        co_return last_write_ok_;
    }

    Task<bool> send_unless_late(bool binary, std::string data, Millis limit) override {
        auto deadline = Clock::now() + limit;
        // The first wait lets a write already in flight finish; if that write is still running at
        // the deadline, nothing of this message has been started.
        if (!co_await wait_for_writer(deadline)) co_return false;
        writing_ = true;
        // The write runs as its own coroutine holding a share of the socket, so it goes on to the
        // end even when this call returns false at the deadline. `writing_` stays set meanwhile,
        // so later sends wait behind it.
        asio::co_spawn(ws_.get_executor(), write_kept_alive(this->shared_from_this(), binary, std::move(data)),
                       [](std::exception_ptr error) { runtime::report_escape(kRelayTarget, error); });
        // Waits for this message's own write, against the same deadline as the first wait.
        if (!co_await wait_for_writer(deadline)) co_return false;
        co_return last_write_ok_;
    }

    Task<RelayInbound> read() override {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws_.async_read(buffer, kAsTuple);
        RelayInbound in;
        if (!ec) {
            // `got_text` reports the opcode of the message just read.
            in.kind = ws_.got_text() ? RelayInbound::Kind::Text : RelayInbound::Kind::Binary;
            in.data = beast::buffers_to_string(buffer.data());
        } else if (ec == websocket::error::message_too_big) {
            log::target(kRelayTarget)
                ->warn("[zolvik/relay] a message from the relay exceeds {} bytes; reconnecting", ws_.read_message_max());
            in.kind = RelayInbound::Kind::Broken;
            in.data = ec.message();
        } else if (ec == websocket::error::closed) {
            in.kind = RelayInbound::Kind::Closed;
            const auto& why = ws_.reason();
            // A close frame without a body has no code; it counts as an abnormal closure.
            in.code = why.code == websocket::close_code::none ? 1006 : static_cast<std::uint16_t>(why.code);
            in.reason = std::string(why.reason.data(), why.reason.size());
        } else {
            in.kind = RelayInbound::Kind::Broken;
            in.data = ec.message();
        }
        co_return in;
    }

    Task<void> close(Millis limit) override {
        {
            Watchdog dog(ws_.get_executor(), limit, [this] { cut(); });
            // Only an open stream gets a close frame. Beast's close also reads until the peer's
            // close arrives, and the watchdog cuts it if that takes longer than `limit`.
            if (ws_.is_open()) co_await ws_.async_close(websocket::close_code::normal, kAsTuple);
        }
        // The watchdog is already gone here. The TCP socket is cut in every case, even after a
        // clean close, and `cut` returns at once if the watchdog already did it.
        cut();
    }

    void cut() override {
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        // Repeated cuts, say from a watchdog and then the caller, do nothing after the first.
        if (!socket.is_open()) return;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

private:
    // The one write in flight; `writing_` was set by the caller.
    Task<void> write(bool binary, std::string data) {
        // The stream's binary flag applies to the next message written, so it is set right before
        // each write.
        ws_.binary(binary);
        auto [ec, written] = co_await ws_.async_write(asio::buffer(data), kAsTuple);
        // The result is stored before `writing_` is cleared and waiters are woken, so whoever
        // wakes reads this write's outcome.
        last_write_ok_ = !ec;
        writing_ = false;
        written_.notify_waiters();
    }

    // Static and holding `self`, so the socket object lives until the detached write ends, even
    // after every other owner has released it.
    static Task<void> write_kept_alive(std::shared_ptr<BeastSocket> self, bool binary, std::string data) {
        co_await self->write(binary, std::move(data));
    }

    //! False when the write in flight is still running at `deadline`.
    Task<bool> wait_for_writer(Clock::time_point deadline) {
        for (;;) {
            auto ticket = written_.ticket();
            if (!writing_) co_return true;
            // Rounded up so that time still left is never taken as none: 0.3 ms remaining becomes
            // 1 ms and one more short wait, rather than an early false.
            auto left = std::chrono::ceil<Millis>(deadline - Clock::now());
            if (left.count() <= 0) co_return false;
            // The timeout only ends this wait; the loop then rechecks `writing_` and the deadline.
            co_await with_timeout(left, written_.notified(ticket));
        }
    }

    // Null for the plain socket.
    std::shared_ptr<ssl::context> tls_;  // must outlive the stream that refers to it
    websocket::stream<Next> ws_;
    // Only the relay's strand touches these.
    bool writing_ = false;
    bool last_write_ok_ = false;
    // Notified after each write finishes; senders wait on it while `writing_` is set.
    Notify written_;
};

using PlainSocket = BeastSocket<beast::tcp_stream>;
using TlsSocket = BeastSocket<ssl::stream<beast::tcp_stream>>;

struct Address {
    bool tls = false;
    std::string host;         // for name lookup and certificate checks: no brackets
    std::string port;
    std::string host_header;  // as the Host header wants it
    std::string target;
};

std::variant<Address, std::string> parse_address(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return "not a relay address: " + parsed.error().message();
    Address out;
    auto scheme = parsed->scheme_id();
    if (scheme == boost::urls::scheme::wss)
        out.tls = true;
    else if (scheme != boost::urls::scheme::ws)
        return "unsupported scheme \"" + std::string(parsed->scheme()) + "\"";
    out.host = std::string(parsed->host_address());
    if (out.host.empty()) return std::string("the relay address has no host");
    out.port = parsed->has_port() ? std::string(parsed->port()) : std::string(out.tls ? "443" : "80");
    out.host_header = std::string(parsed->encoded_host_and_port());
    out.target = std::string(parsed->encoded_target());
    if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");
    return out;
}

// Trusts the system's default certificate stores plus any extra PEM certificates given, and makes
// the handshake verify the peer's chain. Only a failure to load the extra certificates is written
// to `error`; the context is returned either way, and callers check `error`.
std::shared_ptr<ssl::context> client_tls_context(const RelayOptions& options, std::string& error) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    context->set_default_verify_paths(ec);
    if (!options.extra_trusted_pem.empty()) {
        context->add_certificate_authority(asio::buffer(options.extra_trusted_pem), ec);
        if (ec) error = "could not load the extra trusted certificates: " + ec.message();
    }
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

// True when `host` parses as an IPv4 or IPv6 address.
bool is_ip_literal(const std::string& host) {
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

template <class Socket>
Task<std::string> open_socket(Socket& socket, const Address& address, Millis limit) {
    auto executor = co_await asio::this_coro::executor;
    auto& ws = socket.stream();
    tcp::resolver resolver(executor);
    // Declared after `resolver`, so it is destroyed (and disarmed) first. Its action cuts
    // whichever step is pending, whether the lookup or the socket.
    Watchdog dog(executor, limit, [&] {
        resolver.cancel();
        socket.cut();
    });
    auto fail = [&](std::string_view step, const beast::error_code& ec) {
        // Once the watchdog has fired, the step's error comes from the cut, so the timeout is
        // reported instead, e.g. "no connection within 5000 ms".
        if (dog.fired()) return "no connection within " + std::to_string(limit.count()) + " ms";
        return std::string(step) + ": " + ec.message();
    };

    auto [resolve_error, endpoints] = co_await resolver.async_resolve(address.host, address.port, kAsTuple);
    // A step that completed while the watchdog fired counts as timed out: the socket has been cut,
    // so the next step would fail anyway.
    if (resolve_error || dog.fired()) co_return fail("name lookup", resolve_error);
    auto [connect_error, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, kAsTuple);
    if (connect_error || dog.fired()) co_return fail("connect", connect_error);

    if constexpr (std::is_same_v<Socket, TlsSocket>) {
        auto& tls = ws.next_layer();
        // Server name indication carries host names only, so an IP literal is not sent.
        if (!is_ip_literal(address.host)) SSL_set_tlsext_host_name(tls.native_handle(), address.host.c_str());
        // Besides chaining to a trusted authority, the certificate must match `address.host`.
        tls.set_verify_callback(ssl::host_name_verification(address.host));
        auto [tls_error] = co_await tls.async_handshake(ssl::stream_base::client, kAsTuple);
        if (tls_error || dog.fired()) co_return fail("TLS", tls_error);
    }

    auto [ws_error] = co_await ws.async_handshake(address.host_header, address.target, kAsTuple);
    if (ws_error || dog.fired()) co_return fail("WebSocket handshake", ws_error);
    // An empty string tells the caller that every step succeeded.
    co_return std::string();
}

}  // namespace

// A malformed address returns its error before any I/O takes place.
Task<RelayConnect> connect_relay_socket(std::string url, const RelayOptions& options, Millis limit) {
    auto parsed = parse_address(url);
    if (auto* error = std::get_if<std::string>(&parsed)) co_return *error;
    const auto& address = std::get<Address>(parsed);
    auto executor = co_await asio::this_coro::executor;

    if (!address.tls) {
        auto socket = std::make_shared<PlainSocket>(nullptr, executor);
        // Caps each message `read` will accept; a larger one comes back as `Broken`.
        socket->stream().read_message_max(options.timings.message_limit);
        auto error = co_await open_socket(*socket, address, limit);
        if (!error.empty()) co_return error;
        co_return std::shared_ptr<RelaySocket>(socket);
    }
    std::string context_error;
    auto context = client_tls_context(options, context_error);
    if (!context_error.empty()) co_return context_error;
    // The context goes in twice: as the shared pointer the socket keeps alive, and by reference to
    // the TLS stream that uses it.
    auto socket = std::make_shared<TlsSocket>(context, executor, *context);
    socket->stream().read_message_max(options.timings.message_limit);
    auto error = co_await open_socket(*socket, address, limit);
    if (!error.empty()) co_return error;
    co_return std::shared_ptr<RelaySocket>(socket);
}

}  // namespace zolvik

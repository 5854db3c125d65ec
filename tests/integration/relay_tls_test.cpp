// The relay over TLS: the server's certificate must chain to a trusted authority and name the host.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "server/relay_task.h"
#include "support/log_recorder.h"
#include "support/run_task.h"
#include "support/test_certificate.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

using testing::Certificate;

//! A TLS WebSocket listener on 127.0.0.1 that records the first message of each connection.
class TlsRelay {
public:
    // Loads the certificate chain and key into tls_ before any connection is served. The acceptor
    // is already bound and listening from its initializer, so port() is valid as soon as the
    // constructor returns; io_ then runs on its own thread.
    explicit TlsRelay(const Certificate& certificate) {
        tls_.use_certificate_chain(boost::asio::buffer(certificate.cert_pem));
        tls_.use_private_key(boost::asio::buffer(certificate.key_pem), ssl::context::pem);
        boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TlsRelay() {
        // Stopping io_ makes run() return on the thread. The join has to follow, so the thread is
        // gone before the members it uses are destroyed.
        io_.stop();
        thread_.join();
    }
    // The acceptor was bound to port 0, so the system picked a free port; this reads back the one
    // it chose.
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Returns a copy taken under the lock, because serve coroutines append from the io thread
    // while the test reads.
    std::vector<std::string> first_messages() {
        std::lock_guard lock(mutex_);
        return first_;
    }

private:
    boost::asio::awaitable<void> accept_loop() {
        for (;;) {
            // With as_tuple a failed accept comes back as ec instead of an exception, and it ends
            // the loop.
            auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return;
            // Each connection gets its own coroutine, so the loop goes straight back to accepting.
            boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
        }
    }
    boost::asio::awaitable<void> serve(tcp::socket socket) {
        constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
        beast::websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), tls_);
        // A client that rejects the certificate makes this handshake fail, so nothing is recorded
        // for it; the failing cases count on that.
        auto [handshake] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kTuple);
        if (handshake) co_return;
        auto [accept] = co_await ws.async_accept(kTuple);
        if (accept) co_return;
        beast::flat_buffer buffer;
        auto [read, n] = co_await ws.async_read(buffer, kTuple);
        if (read) co_return;
        {
            std::lock_guard lock(mutex_);
            first_.push_back(beast::buffers_to_string(buffer.data()));
        }
        // Later messages are read and dropped until an error or close, which keeps the connection
        // open until the client ends it.
        for (;;) {
            buffer.clear();
            auto [more, m] = co_await ws.async_read(buffer, kTuple);
            if (more) co_return;
        }
    }

    boost::asio::io_context io_;
    ssl::context tls_{ssl::context::tls_server};
    tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> first_;
};

// One server serves all three cases, so each case compares against the count it saw before it
// started.
TEST(RelayTls, ConnectsOnlyToACertificateThatIsTrustedAndNamesTheHost) {
    Certificate certificate;
    TlsRelay relay(certificate);
    struct Case {
        const char* host;
        bool trusted;
        bool connects;
    } cases[] = {
        {"localhost", true, true},
        {"127.0.0.1", true, false},  // the certificate names "localhost" only
        {"localhost", false, false},
    };
    for (const auto& c : cases) {
        // A fresh recorder per case, so logs.count sees only this case's lines.
        testing::LogRecorder logs;
        auto before = relay.first_messages().size();
        RelayOptions options;
        options.timings.connect_deadline = 3000ms;
        options.timings.backoff = {};
        options.timings.linger = 50ms;
        // Only trusted cases add the test certificate as an extra authority. Otherwise it chains
        // to nothing the client trusts.
        if (c.trusted) options.extra_trusted_pem = certificate.cert_pem;
        auto events = std::make_shared<Channel<RelayEvent>>();
        auto address = "wss://" + std::string(c.host) + ":" + std::to_string(relay.port()) + "/relay/x";
        std::vector<RelayEvent> got;
        {
            // The handle lives only in this block. The drain below runs after it is gone and ends
            // only when recv yields nothing.
            auto handle = start_relay(address, events, std::nullopt, {}, options);
            if (c.connects) {
                // Waits up to 5 s for the server to record a new first message before the handle
                // is dropped.
                EXPECT_TRUE(testing::eventually([&] { return relay.first_messages().size() > before; }, 5s))
                    << c.host;
            }
        }
        got = testing::run_task(
            [events]() -> Task<std::vector<RelayEvent>> {
                std::vector<RelayEvent> out;
                while (auto event = co_await events->recv()) out.push_back(std::move(*event));
                co_return out;
            }(),
            10s);
        if (c.connects) {
            // A connection that succeeded and was then ended by the test yields no events.
            EXPECT_TRUE(got.empty()) << c.host;
            ASSERT_EQ(relay.first_messages().size(), before + 1);
            EXPECT_NE(relay.first_messages().back().find("\"type\":\"start\""), std::string::npos);
        } else {
            ASSERT_EQ(got.size(), 1u) << c.host << " trusted=" << c.trusted;
            // A TLS failure must end the relay as "unreachable", log it once and leave the server
            // with nothing recorded.
            EXPECT_EQ(got[0], RelayEvent{RelayEnded{"unreachable"}});
            EXPECT_EQ(logs.count("[zolvik/relay] connect failed: TLS"), 1u) << c.host << " trusted=" << c.trusted;
            EXPECT_EQ(relay.first_messages().size(), before);
        }
    }
}

}  // namespace
}  // namespace zolvik

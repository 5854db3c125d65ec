// The HTTP client's own debug output, written at trace level, never holds a secret header's value,
// whichever protocol curl speaks and however it prints the request.
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/log.h"
#include "server/api_client.h"
#include "server/endpoints.h"
#include "support/log_recorder.h"
#include "support/run_task.h"
#include "support/test_certificate.h"
#include "support/test_server/api_routes.h"
#include "support/test_server/test_server.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// Each secret is a distinctive string, so any copy of it in the recorded log can be found by plain
// search.
constexpr const char* kLoggedToken = "zvd_debug_log_token_7f3a";
constexpr const char* kLoggedOwner = "owner_debug_log_secret_91c2";
constexpr const char* kLoggedRecording = "rec000000001";

//! A TLS listener on 127.0.0.1 that agrees only to HTTP/2 and hangs up after the first bytes of each
//! connection: by then the client has written its whole request out, which is all these tests look at.
class Http2Listener {
public:
    // Loads the test certificate, installs the ALPN selector and spawns the accept loop before the
    // I/O thread starts, so connections are served from the moment the constructor returns.
    explicit Http2Listener(const testing::Certificate& certificate) {
        tls_.use_certificate_chain(boost::asio::buffer(certificate.cert_pem));
        tls_.use_private_key(boost::asio::buffer(certificate.key_pem), ssl::context::pem);
        SSL_CTX_set_alpn_select_cb(tls_.native_handle(), &choose_h2, nullptr);
        boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // Stopping the context first lets run() return, so the join cannot hang. Coroutines still
    // pending are simply abandoned.
    ~Http2Listener() {
        io_.stop();
        thread_.join();
    }
    // The acceptor binds port 0, so the kernel picks a free port and callers must ask for it here.
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    // Offers only h2, in ALPN wire form (a length byte followed by the name). A client that does
    // not offer h2 gets a fatal alert, so the HTTP/2 case cannot quietly fall back to HTTP/1.1.
    static int choose_h2(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* offered,
                         unsigned int offered_size, void*) {
        static const unsigned char kH2[] = {2, 'h', '2'};
        unsigned char* chosen = nullptr;
        if (SSL_select_next_proto(&chosen, out_size, kH2, sizeof kH2, offered, offered_size) != OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_ALERT_FATAL;
        *out = chosen;
        return SSL_TLSEXT_ERR_OK;
    }
    // Each accepted socket gets its own coroutine. An accept error, such as the acceptor closing
    // on shutdown, ends the loop.
    boost::asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return;
            boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
        }
    }
    // After the handshake it reads once and returns, which destroys the stream and drops the
    // connection without ever answering.
    boost::asio::awaitable<void> serve(tcp::socket socket) {
        constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
        ssl::stream<tcp::socket> stream(std::move(socket), tls_);
        auto [handshake] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
        if (handshake) co_return;
        char bytes[4096];
        (void)co_await stream.async_read_some(boost::asio::buffer(bytes), kTuple);
    }

    boost::asio::io_context io_;
    ssl::context tls_{ssl::context::tls_server};
    tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    std::thread thread_;
};

// Goes through unsigned char because std::tolower is undefined for negative char values.
std::string in_lower_case(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

TEST(HttpDebugLog, SecretHeadersAreMaskedInWhatCurlPrintsOverHttp1AndHttp2) {
    test::TestServer plain;
    auto api = test::install_api_routes(plain);
    testing::Certificate certificate;
    Http2Listener h2(certificate);

    struct Case {
        const char* name;
        ApiClient client;
        const char* protocol;  // as curl names it in the request line it prints
    };
    // Trusts the self-signed test certificate, and caps the timeout because this listener never
    // replies, so the request can only end by failing.
    auto over_tls = new_api_client("https://localhost:" + std::to_string(h2.port()), std::string(kLoggedToken));
    over_tls.trusted_pem = certificate.cert_pem;
    over_tls.timeout_cap = 3s;
    Case cases[] = {
        {"HTTP/1.1", new_api_client(plain.base_url(), std::string(kLoggedToken)), "HTTP/1.1"},
        {"HTTP/2 over TLS", over_tls, "HTTP/2"},
    };
    // Trace level is switched on only while the upload runs, and each case gets its own recorder,
    // so one case's output cannot satisfy another's checks.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::set_filter("trace");
        testing::LogRecorder logs;
        (void)testing::run_task(upload_chunk(c.client, kLoggedRecording, 0, "bytes", std::string(kLoggedOwner)));
        log::set_filter("info");

        auto text = logs.text();
        // The request really went out in that protocol, with both headers, and curl's account of it
        // was written.
        EXPECT_NE(text.find(std::string("/video-chunks?seq=0 ") + c.protocol), std::string::npos) << text;
        // Both spellings are accepted because HTTP/2 sends header names in lower case, while
        // HTTP/1.1 prints them as written.
        EXPECT_GT(logs.count("authorization: [sensitive]") + logs.count("Authorization: [sensitive]"), 0u) << text;
        EXPECT_GT(logs.count("x-zolvik-relay-owner: [sensitive]"), 0u) << text;
        // Both sides are lower-cased, so a secret printed in any letter case still counts as a
        // leak.
        for (const std::string& secret : {std::string(kLoggedToken), std::string(kLoggedOwner)}) EXPECT_EQ(in_lower_case(text).find(in_lower_case(secret)), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace zolvik

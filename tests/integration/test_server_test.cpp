/*
 * Exercises the test server over real loopback sockets. A blocking Beast client sends requests,
 * and each test checks both the answer and what the server recorded through received() or
 * wait_for(). Routes are added with add_route or add_websocket_route before clients connect.
 * Faults are kept per route key, written "METHOD pattern" or "WS pattern": pushed faults are used
 * once each, in order, ahead of a lasting set_fault one, and clear_faults hands the route back to
 * its handler. Each TEST_F gets a new fixture server with two routes, and the record test builds
 * its own servers with explicit limits.
 */
#include <chrono>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "support/test_server/test_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using zolvik::test::Fault;
using zolvik::test::Request;
using zolvik::test::Response;
using zolvik::test::TestServer;
using namespace std::chrono_literals;

// A plain blocking client: one connection, any number of requests on it.
class Client {
public:
    // The 5 s expiry bounds the connect, so a server that is not listening fails the test instead
    // of hanging it.
    explicit Client(std::uint16_t port) : stream_(io_) {
        stream_.expires_after(5s);
        stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }

    // The answer, or an error code when the server closed without answering.
    std::pair<beast::error_code, http::response<http::string_body>> send(http::verb method, std::string target,
                                                                         std::string body = {}) {
        // HTTP/1.1 (version 11) keeps the connection open by default, so one Client can send
        // several requests in a row, as the 404/405 test does.
        http::request<http::string_body> req{method, target, 11};
        req.set(http::field::host, "127.0.0.1");
        // A custom header that the routing test reads back from the record under its lower-case
        // name.
        req.set("X-Probe", "yes");
        req.body() = std::move(body);
        // Sets Content-Length from the body, zero when it is empty, so the server can tell where
        // the request ends.
        req.prepare_payload();
        // The deadline is renewed for each request, so a long-lived Client is not cut off by the
        // constructor's deadline.
        stream_.expires_after(5s);
        http::write(stream_, req);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        beast::error_code ec;
        // Reading into an error code instead of throwing lets the drop and stop tests see a
        // connection closed without an answer as a returned error.
        http::read(stream_, buffer, res, ec);
        return {ec, std::move(res)};
    }

private:
    asio::io_context io_;
    beast::tcp_stream stream_;
};

class TestServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Echoes the captured {id} and the body's length, so a test sees both what the pattern
        // matched and how many bytes arrived; a body of "hello" gives size 5.
        server.add_route("POST", "/api/things/{id}/parts", [](const Request& r) {
            return Response::json("{\"id\":\"" + r.param("id") + "\",\"size\":" + std::to_string(r.body.size()) + "}");
        });
        // /api/things exists only for GET and the parts pattern only for POST, which is what turns
        // the last two lookup cases into 405s.
        server.add_route("GET", "/api/things", [](const Request&) { return Response::json("[]"); });
    }

    TestServer server;
};

TEST_F(TestServerTest, RoutesByMethodAndPatternAndRecordsTheRequest) {
    Client client(server.port());
    // The repeated seq and the encoded note test query decoding: the last seq (4) is the one
    // returned, '+' becomes a space and %21 becomes '!'.
    auto [ec, res] = client.send(http::verb::post, "/api/things/ab_12/parts?seq=3&note=a+b%21&seq=4", "hello");
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), R"({"id":"ab_12","size":5})");

    // Requests are filed under the route key built from the method and the pattern, not under the
    // concrete path.
    auto got = server.received("POST /api/things/{id}/parts");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "/api/things/ab_12/parts");
    EXPECT_EQ(got[0].target, "/api/things/ab_12/parts?seq=3&note=a+b%21&seq=4");
    EXPECT_EQ(got[0].query_value("seq"), "4");
    EXPECT_EQ(got[0].query_value("note"), "a b!");
    EXPECT_EQ(got[0].header("x-probe"), "yes");
    EXPECT_EQ(got[0].body, "hello");
}

TEST_F(TestServerTest, UnknownPathIs404AndWrongMethodIs405) {
    // An empty segment like "//" does not fill {id}, so that target falls through to 404 instead
    // of matching the POST-only pattern.
    struct Case {
        http::verb method;
        const char* target;
        unsigned status;
    } cases[] = {
        {http::verb::get, "/api/nothing", 404},
        {http::verb::get, "/api/things//parts", 404},  // an empty segment never fills a {name}
        {http::verb::delete_, "/api/things", 405},
        {http::verb::get, "/api/things/x/parts", 405},
    };
    Client client(server.port());
    for (const auto& c : cases) {
        auto [ec, res] = client.send(c.method, c.target);
        ASSERT_FALSE(ec) << c.target;
        EXPECT_EQ(res.result_int(), c.status) << c.target;
    }
    // Requests that match no route, 405s included, are recorded with an empty route name.
    for (const auto& r : server.received()) EXPECT_EQ(r.route, "");
}

TEST_F(TestServerTest, OneShotFaultsComeFirstThenTheLastingOneThenTheHandler) {
    const std::string route = "GET /api/things";
    // The two pushed faults answer the first two requests in push order, and the set fault then
    // answers every later request until it is cleared.
    server.push_fault(route, Fault::answer(503));
    server.push_fault(route, Fault::answer(401, R"({"error":"sign_in_required"})"));
    server.set_fault(route, Fault::answer(500, "<html>oops</html>", "text/html"));

    Client client(server.port());
    auto first = client.send(http::verb::get, "/api/things").second;
    auto second = client.send(http::verb::get, "/api/things").second;
    auto third = client.send(http::verb::get, "/api/things").second;
    EXPECT_EQ(first.result_int(), 503u);
    // A fault given only a status answers with an empty body.
    EXPECT_EQ(first.body(), "");
    EXPECT_EQ(second.result_int(), 401u);
    EXPECT_EQ(second.body(), R"({"error":"sign_in_required"})");
    // A fault body without a content type goes out as application/json, while the third fault
    // names text/html itself.
    EXPECT_EQ(second[http::field::content_type], "application/json");
    EXPECT_EQ(third.result_int(), 500u);
    EXPECT_EQ(third[http::field::content_type], "text/html");

    server.clear_faults(route);
    auto fourth = client.send(http::verb::get, "/api/things").second;
    EXPECT_EQ(fourth.result_int(), 200u);
    // Faulted requests are recorded too, so all four count.
    EXPECT_EQ(server.received(route).size(), 4u);
}

TEST_F(TestServerTest, DropClosesWithoutAnswerAndDelayHoldsTheAnswer) {
    const std::string route = "GET /api/things";
    // A dropped fault closes the connection without writing a response, so http::read returns an
    // error.
    server.push_fault(route, Fault::dropped());
    {
        // The block ends the client whose connection was cut before a fresh client connects.
        Client client(server.port());
        auto [ec, res] = client.send(http::verb::get, "/api/things");
        EXPECT_TRUE(ec) << "a dropped connection must not answer";
    }

    server.push_fault(route, Fault::delayed(300ms));
    Client client(server.port());
    auto started = std::chrono::steady_clock::now();
    auto [ec, res] = client.send(http::verb::get, "/api/things");
    ASSERT_FALSE(ec);
    EXPECT_EQ(res.result_int(), 200u);
    // A delayed fault still runs the handler, so the answer is the normal 200, just no sooner than
    // 300 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST_F(TestServerTest, WaitForSeesRequestsFromOtherThreadsAndTimesOut) {
    // Nothing has been sent yet, so wait_for returns false once its 50 ms pass.
    EXPECT_FALSE(server.wait_for("GET /api/things", 1, 50ms));
    // The request comes from another thread, to show that wait_for notices records made while it
    // blocks.
    std::thread caller([port = server.port()] { Client(port).send(http::verb::get, "/api/things"); });
    EXPECT_TRUE(server.wait_for("GET /api/things", 1, 5s));
    caller.join();
}

TEST_F(TestServerTest, StopEndsPendingDelayedRequestsPromptly) {
    // A 60 s delay that stop() must cut short; the 5 s bound below shows it was not waited out.
    server.set_fault("GET /api/things", Fault::delayed(60s));
    std::thread caller([port = server.port()] {
        auto [ec, res] = Client(port).send(http::verb::get, "/api/things");
        // The held request ends with an error, not an answer, once the server stops.
        EXPECT_TRUE(ec);
    });
    // The request is recorded and held by the delay before stop() is called.
    ASSERT_TRUE(server.wait_for("GET /api/things", 1, 5s));
    auto started = std::chrono::steady_clock::now();
    server.stop();
    caller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(TestServerTest, WebSocketRouteTalksAndClosesWithItsCode) {
    // The handler greets with the captured id, then answers each message: a binary frame with its
    // size, "bye" with a close carrying 4001, and other text with an echo. The loop ends when
    // read() yields nothing.
    server.add_websocket_route("/relay/{id}", [](zolvik::test::WebSocketConnection& ws) -> asio::awaitable<void> {
        co_await ws.send_text(R"({"type":"hello","id":")" + ws.request().param("id") + "\"}");
        while (auto message = co_await ws.read()) {
            if (message->binary) {
                co_await ws.send_text("binary " + std::to_string(message->data.size()));
            } else if (message->data == "bye") {
                co_await ws.close(4001, "server_cap");
                co_return;
            } else {
                co_await ws.send_text("echo " + message->data);
            }
        }
    });

    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).expires_after(5s);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    // The query is not part of the pattern match; the token is checked later on the recorded
    // upgrade.
    ws.handshake("127.0.0.1", "/relay/abc?token=t1");
    beast::flat_buffer buffer;
    auto read_text = [&] {
        buffer.clear();
        ws.read(buffer);
        return beast::buffers_to_string(buffer.data());
    };
    EXPECT_EQ(read_text(), R"({"type":"hello","id":"abc"})");
    ws.text(true);
    ws.write(asio::buffer(std::string("ping")));
    EXPECT_EQ(read_text(), "echo ping");
    ws.binary(true);
    // An explicit length of 7, so the frame is exactly these bytes and the server answers "binary
    // 7".
    ws.write(asio::buffer(std::string("ZLVK\x02xx", 7)));
    EXPECT_EQ(read_text(), "binary 7");
    ws.text(true);
    ws.write(asio::buffer(std::string("bye")));
    beast::error_code ec;
    buffer.clear();
    // After "bye", the next read meets the server's close frame, reported as
    // websocket::error::closed with the code and reason in ws.reason().
    ws.read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(ws.reason().code, 4001);
    EXPECT_EQ(std::string(ws.reason().reason.data(), ws.reason().reason.size()), "server_cap");

    // Upgrades are recorded under "WS " plus the pattern, with their query kept.
    auto upgrades = server.received("WS /relay/{id}");
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(upgrades[0].query_value("token"), "t1");
}

TEST_F(TestServerTest, WebSocketRouteCanBeRefusedByAFault) {
    server.add_websocket_route("/relay", [](zolvik::test::WebSocketConnection&) -> asio::awaitable<void> { co_return; });
    // A fault on a WS route answers the upgrade request like an HTTP route would, so the handshake
    // fails and the 403 shows in res.
    server.push_fault("WS /relay", Fault::answer(403));
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).expires_after(5s);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    websocket::response_type res;
    beast::error_code ec;
    ws.handshake(res, "127.0.0.1", "/relay", ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(res.result_int(), 403u);
}

// The server is a long-lived program too: what it keeps of the requests it got stays within its limits,
// newest kept, while waiting for a number of requests still counts every one.
TEST(TestServerRecord, KeepsOnlyTheNewestRequestsWithinItsLimits) {
    constexpr int kSent = 25;
    constexpr std::size_t kBody = 1000;
    // The byte limit of 10 × 1000 fits exactly ten 1000-byte bodies, so that case keeps ten, as
    // the count limit does.
    struct Case {
        const char* name;
        zolvik::test::RecordLimits limits;
        std::size_t kept;
    } cases[] = {
        {"all fit", {100, 1 << 20}, kSent},
        {"past the number of requests", {10, 1 << 20}, 10},
        {"past the bytes of bodies", {100, 10 * kBody}, 10},
        {"keeping nothing", {0, 0}, 0},
    };
    const std::string route = "POST /api/things/{id}/parts";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(0, c.limits);
        server.add_route("POST", "/api/things/{id}/parts", [](const Request&) { return Response::empty(); });
        Client client(server.port());
        for (int n = 0; n < kSent; ++n) {
            std::string body = std::to_string(n);
            // Each body is its number padded with dots to 1000 bytes, so a kept body shows which
            // request it came from; request 7 is "7" followed by 999 dots.
            body.resize(kBody, '.');
            client.send(http::verb::post, "/api/things/t/parts", body);
        }
        EXPECT_TRUE(server.wait_for(route, kSent, 5s));
        auto kept = server.received(route);
        ASSERT_EQ(kept.size(), c.kept);
        // The kept records are the last c.kept in send order: with ten kept, index 0 holds request
        // 15 and index 9 holds request 24.
        for (std::size_t i = 0; i < kept.size(); ++i)
            EXPECT_EQ(std::stoi(kept[i].body), kSent - int(c.kept) + int(i)) << "the newest are kept, in order";
    }
}

}  // namespace

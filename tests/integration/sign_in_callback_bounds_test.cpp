// The sign-in's loopback listener against local programs that are no browser: any of them can reach a
// loopback port while a sign-in waits. Whatever they send, the listener holds little, lets go of each
// connection at its own deadline, keeps the wait's deadline, and still signs in the browser that comes
// back after them.
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "runtime/log.h"
#include "server/sign_in.h"
#include "support/log_recorder.h"
#include "support/loopback_client.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr const char* kState = "the-expected-state";
constexpr std::size_t kLineCap = 8192;

//! A listener waiting for the browser on the blocking side, as the sign-in runs it.
struct WaitingListener {
    explicit WaitingListener(SignInTimings timings) {
        auto bound = SignInListener::bind_loopback();
        EXPECT_TRUE(bound.ok());
        port = bound->port();
        served = std::async(std::launch::async, [listener = std::move(bound).value(), timings]() mutable {
            return serve_sign_in_callback(std::move(listener), kState, timings);
        });
    }

    //! What the wait ended with, once it ended within `limit`.
    std::optional<Result<std::string>> result(milliseconds limit) {
        if (served.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return served.get();
    }

    //! The browser coming back, with its request line padded to `line_bytes` in all.
    void browser_returns(std::size_t line_bytes = 0) {
        std::string head = std::string("GET /callback?state=") + kState + "&code=the-code";
        const std::string tail = " HTTP/1.1\r\n";
        if (line_bytes > head.size() + tail.size() + 5) head += "&pad=" + std::string(line_bytes - head.size() - tail.size() - 5, 'p');
        auto browser = test::LoopbackClient::connect(port);
        ASSERT_TRUE(browser);
        ASSERT_TRUE(browser->send(head + tail + "host: 127.0.0.1\r\n\r\n"));
    }

    std::uint16_t port = 0;
    std::future<Result<std::string>> served;
};

class SignInCallbackBounds : public ::testing::Test {
protected:
    void SetUp() override { log::set_filter("debug"); }
    void TearDown() override { log::set_filter("info"); }
    testing::LogRecorder logs;
};

TEST_F(SignInCallbackBounds, ALineWithoutALineFeedIsCutAtTheCapAndTheWaitGoesOn) {
    WaitingListener waiting(SignInTimings{.deadline = 60s, .poll = 5ms, .receive = 20s});
    auto flood = test::LoopbackClient::connect(waiting.port);
    ASSERT_TRUE(flood);
    // The listener takes at most its cap and the sockets buffer a few MB; one that kept reading would
    // take all of it.
    constexpr std::size_t kFlood = 64u << 20;
    auto taken = flood->send_without_line_feed(kFlood);
    EXPECT_LT(taken, kFlood / 4) << "the listener read on past its cap";
    EXPECT_EQ(logs.count("[debug zolvik_desktop_lib] [zolvik/auth] callback request line longer than 8192 bytes; "
                         "closed unanswered"),
              1u)
        << logs.text();

    // A browser's line of exactly the cap, its line feed included, is still a callback.
    waiting.browser_returns(kLineCap);
    auto result = waiting.result(10s);
    ASSERT_TRUE(result) << "the wait did not end";
    ASSERT_TRUE(result->ok()) << result->error();
    EXPECT_EQ(result->value(), "the-code");
}

// Each connection has one deadline for its whole line, however often it sends a byte; the wait's own
// deadline holds over them all.
TEST_F(SignInCallbackBounds, AConnectionThatTricklesIsLetGoAtItsDeadline) {
    struct Case {
        const char* name;
        SignInTimings timings;
        milliseconds closed_after_at_least;
        milliseconds closed_within;
        bool browser_still_signs_in;
    } cases[] = {
        {"the connection's deadline", {.deadline = 60s, .poll = 5ms, .receive = 1s}, 900ms, 4s, true},
        {"the wait's deadline", {.deadline = 1s, .poll = 5ms, .receive = 60s}, 900ms, 4s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WaitingListener waiting(c.timings);
        auto trickle = test::LoopbackClient::connect(waiting.port);
        ASSERT_TRUE(trickle);
        // A byte every 100 ms: a time-out that starts again with each byte never ends this one.
        auto lasted = trickle->trickle_until_closed(100ms, 15s);
        ASSERT_TRUE(lasted) << "still open after 15 s";
        EXPECT_GE(*lasted, c.closed_after_at_least);
        EXPECT_LT(*lasted, c.closed_within);
        if (c.browser_still_signs_in) {
            EXPECT_EQ(logs.count("[zolvik/auth] callback request line not sent in time; closed unanswered"), 1u);
            waiting.browser_returns();
            auto result = waiting.result(10s);
            ASSERT_TRUE(result) << "the wait did not end";
            ASSERT_TRUE(result->ok()) << result->error();
            EXPECT_EQ(result->value(), "the-code");
        } else {
            auto result = waiting.result(5s);
            ASSERT_TRUE(result) << "the wait outlasted its deadline";
            ASSERT_FALSE(result->ok());
            EXPECT_EQ(result->error(), "Sign-in timed out.");
        }
    }
}

}  // namespace
}  // namespace zolvik

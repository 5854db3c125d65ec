/*
 * Checks the API client's HTTP behaviour against an in-process test server: the exact request each
 * operation sends, how refusals and transport failures turn into user-facing sentences, retries,
 * redirect handling, the answer size limit and time-outs. The fixture installs the fake API routes
 * and lets them know one token, one recording and one request. It makes a client for the server's
 * base URL. Tests queue one-shot faults per route with push_fault, or set a standing one with
 * set_fault, then read back what the server received.
 */
#include <chrono>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/log.h"
#include "server/api_client.h"
#include "server/endpoints.h"
#include "support/log_recorder.h"
#include "support/run_task.h"
#include "support/test_server/api_routes.h"
#include "support/test_server/test_server.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using testing::run_task;
using test::Fault;

// Registered with the fake server in SetUp, so calls that use this token or recording id are
// accepted.
constexpr const char* kKnownToken = "zvd_known_token";
constexpr const char* kKnownId = "rec000000001";

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        api = test::install_api_routes(server);
        std::lock_guard lock(api->mutex);
        api->tokens.insert(kKnownToken);
        api->recordings[kKnownId].id = kKnownId;
        api->requests["req_abcdefgh"] = {{"brief", "Fix the login page"}, {"status", "open"}};
    }

    // By default the client carries the known token. Passing std::nullopt gives a client that
    // sends no authorization.
    ApiClient client(std::optional<std::string> token = std::string(kKnownToken)) {
        return new_api_client(server.base_url(), std::move(token));
    }

    test::Request last_request() {
        auto all = server.received();
        EXPECT_FALSE(all.empty());
        // Returns an empty Request after a failed expectation rather than reading past an empty
        // list.
        return all.empty() ? test::Request{} : all.back();
    }

    test::TestServer server;
    std::shared_ptr<test::ApiServerState> api;
};


TEST_F(ApiTest, EveryOperationHasItsWireForm) {
    // Gives each operation the route pattern the server matched, the exact target with its query,
    // and the body bytes. It also says whether a Bearer header is expected, plus the relay-owner
    // and content-type headers, where nullopt means the header is absent.
    struct Case {
        const char* name;
        std::function<void(ApiClient)> call;
        const char* route;
        std::string target;
        std::string body;
        bool bearer;
        std::optional<std::string> owner;
        std::optional<std::string> content_type;
    };
    // The third and fourth arguments become tEndMs 900 and tMs 800. The expected body lists its
    // keys in sorted order, not in argument order.
    auto signal = signal_body_json("scroll", Json{{"dy", 3}}, 900, 800);
    StopBody stop;
    stop.reason = "user";
    stop.duration_ms = 4200;
    stop.expected_video_chunks = 5;
    // One gap from 100 to 250, sent as fromMs and toMs.
    stop.audio_gaps = {{100, 250}};
    stop.click_to_stop_ms = 12;
    const std::string id = kKnownId;
    // The upload body is built with an explicit length of 5 so its leading NUL byte is kept. The
    // declare case passes an empty owner string and expects the header present but empty, unlike
    // {} which means the header is absent.
    std::vector<Case> cases = {
        {"create", [](ApiClient c) { (void)run_task(create_recording(c, std::nullopt)); }, "POST /api/zolviks",
         "/api/zolviks", R"({"displaySurface":"monitor","mode":"silent","purpose":"findings"})", true, {},
         "application/json"},
        {"create for a request", [](ApiClient c) { (void)run_task(create_recording(c, "req_abcdefgh")); },
         "POST /api/zolviks", "/api/zolviks",
         R"({"displaySurface":"monitor","mode":"silent","purpose":"findings","requestId":"req_abcdefgh"})", true, {},
         "application/json"},
        {"cancel", [&](ApiClient c) { run_task(cancel_recording(c, id)); }, "DELETE /api/zolviks/{id}",
         "/api/zolviks/" + id, "", true, {}, {}},
        {"upload", [&](ApiClient c) { (void)run_task(upload_chunk(c, id, 7, std::string("\0moof", 5), "own1")); },
         "POST /api/zolviks/{id}/video-chunks", "/api/zolviks/" + id + "/video-chunks?seq=7", std::string("\0moof", 5),
         true, "own1", "video/mp4"},
        {"ask missing", [&](ApiClient c) { (void)run_task(ask_missing_segments(c, id, 3)); },
         "GET /api/zolviks/{id}/video-chunks", "/api/zolviks/" + id + "/video-chunks?declared=3", "", false, {}, {}},
        {"declare", [&](ApiClient c) { (void)run_task(declare_video_total(c, id, 0, std::string())); },
         "POST /api/zolviks/{id}/video-chunks", "/api/zolviks/" + id + "/video-chunks?commit=1&declared=0", "", true,
         "", {}},
        {"stop", [&](ApiClient c) { (void)run_task(post_stop(c, id, stop)); }, "POST /api/zolviks/{id}/stop",
         "/api/zolviks/" + id + "/stop",
         R"({"reason":"user","durationMs":4200,"expectedVideoChunks":5,"audioGaps":[{"fromMs":100,"toMs":250}],)"
         R"("relayOwner":null,"clickToStopMs":12})",
         true, {}, "application/json"},
        {"frame", [&](ApiClient c) { (void)run_task(send_frame(c, id, 1500, "change", 640, 400, "JPEG")); },
         "POST /api/zolviks/{id}/frames", "/api/zolviks/" + id + "/frames?tMs=1500&reason=change&width=640&height=400",
         "JPEG", false, {}, "image/jpeg"},
        {"signal", [&](ApiClient c) { (void)run_task(send_signal(c, id, signal)); }, "POST /api/zolviks/{id}/signals",
         "/api/zolviks/" + id + "/signals", R"({"kind":"scroll","payload":{"dy":3},"tEndMs":900,"tMs":800})", false, {},
         "application/json"},
        {"pointer",
         [&](ApiClient c) { (void)run_task(send_pointer(c, id, pointer_body_json(Json::parse("[[1,2,3]]")))); },
         "POST /api/zolviks/{id}/pointer", "/api/zolviks/" + id + "/pointer", R"({"samples":[[1,2,3]]})", false, {},
         "application/json"},
        {"lookup request", [](ApiClient c) { (void)run_task(lookup_request(c, "req_abcdefgh")); },
         "GET /api/zolvik-requests/{id}", "/api/zolvik-requests/req_abcdefgh", "", true, {}, {}},
        {"session", [](ApiClient c) { (void)run_task(fetch_session(c)); }, "GET /api/mobile/session",
         "/api/mobile/session", "", true, {}, {}},
        {"revoke", [](ApiClient c) { run_task(revoke_token(c)); }, "DELETE /api/mobile/session", "/api/mobile/session",
         "", true, {}, {}},
        {"exchange", [](ApiClient c) { (void)run_task(exchange_code(c, "c1", "v1", "Lab")); },
         "POST /api/desktop/token", "/api/desktop/token", R"({"code":"c1","deviceLabel":"Lab","verifier":"v1"})", false,
         {}, "application/json"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_received();
        // A fresh client per case, so no state carries over from the previous operation.
        c.call(client());
        auto got = server.received();
        // Exactly one request each: with no fault queued, nothing is retried or redirected.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].route, c.route);
        EXPECT_EQ(got[0].target, c.target);
        EXPECT_EQ(got[0].body, c.body);
        // Every request carries the same fixed user-agent.
        EXPECT_EQ(got[0].header("user-agent"), "ZolvikForMac/0.1.4");
        EXPECT_EQ(got[0].header("authorization"),
                  c.bearer ? std::optional<std::string>(std::string("Bearer ") + kKnownToken) : std::nullopt);
        EXPECT_EQ(got[0].header("x-zolvik-relay-owner"), c.owner);
        EXPECT_EQ(got[0].header("content-type"), c.content_type);
    }
}

TEST_F(ApiTest, AFrameReasonCannotAddQueryKeys) {
    (void)run_task(send_frame(client(), kKnownId, 7, "scroll end&width=1#x", 2, 3, "J"));
    auto frame = last_request();
    EXPECT_EQ(frame.target, "/api/zolviks/rec000000001/frames?tMs=7&reason=scroll%20end%26width%3D1%23x&width=2&height=3");
    EXPECT_EQ(frame.query_value("reason"), "scroll end&width=1#x");
    EXPECT_EQ(frame.query_value("width"), "2");
}

TEST_F(ApiTest, WithoutATokenNoAuthorizationIsSentAndTheOwnerGoesAlone) {
    (void)run_task(upload_chunk(client(std::nullopt), kKnownId, 0, "x", "own2"));
    auto upload = last_request();
    EXPECT_EQ(upload.header("authorization"), std::nullopt);
    EXPECT_EQ(upload.header("x-zolvik-relay-owner"), "own2");

    auto created = run_task(create_recording(client(std::nullopt), std::nullopt));
    EXPECT_EQ(last_request().header("authorization"), std::nullopt);
    ASSERT_FALSE(created.ok());
    EXPECT_TRUE(created.error().has_status(401));
    // The 401 from the fake route carries the sign-in error, which becomes the sign-in sentence.
    EXPECT_EQ(created.error().text(), "Sign in to keep recording.");
}

TEST_F(ApiTest, TrailingSlashesOfTheServerAreDropped) {
    // All three trailing slashes are removed, so paths join the base with a single slash.
    auto c = new_api_client(server.base_url() + "///", std::string(kKnownToken));
    EXPECT_EQ(c.server, server.base_url());
    auto session = run_task(fetch_session(c));
    ASSERT_TRUE(session.ok()) << session.error().text();
    EXPECT_EQ(last_request().target, "/api/mobile/session");
    EXPECT_TRUE(session->user.has_value());
}

// For most statuses the sentence depends only on the code. A 401 gives the sign-in sentence only
// when error is exactly the lowercase string sign_in_required; HTML, another string, an array or
// other letter case give the signed-out sentence. A 409 is special only for request_unavailable.
// The same body under 404 shows the error field is not read there.
TEST_F(ApiTest, RefusalsBecomeTheirSentences) {
    struct Case {
        unsigned status;
        std::string body;
        std::string sentence;
    } cases[] = {
        {401, R"({"error":"sign_in_required"})", "Sign in to keep recording."},
        {401, "<html><body>Unauthorized</body></html>", "You were signed out. Sign in again."},
        {401, R"({"error":"expired"})", "You were signed out. Sign in again."},
        {401, R"({"error":["sign_in_required"]})", "You were signed out. Sign in again."},
        {401, R"({"error":"Sign_In_Required"})", "You were signed out. Sign in again."},
        {403, "", "The server refused this app. Check the server address."},
        {409, R"({"error":"request_unavailable"})", "That request has expired or isn't yours"},
        {409, R"({"error":"conflict"})", "The server answered 409."},
        {410, "", "This Zolvik preview has ended."},
        {429, "", "Too many recordings from this network. Try again in a few minutes."},
        {503, "", "Zolvik is busy right now. Try again in a minute."},
        {507, "", "The server is out of space. Try again later."},
        {500, "<html><h1>Internal Server Error</h1></html>", "The server answered 500."},
        {404, R"({"error":"sign_in_required"})", "The server answered 404."},
        {302, "", "The server answered 302."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        server.push_fault("GET /api/mobile/session",
                          Fault::answer(c.status, c.body, c.body.starts_with("<") ? "text/html" : "application/json"));
        auto answer = run_task(fetch_session(client()));
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().kind, ApiError::Kind::Status);
        EXPECT_EQ(answer.error().status, c.status);
        EXPECT_EQ(answer.error().text(), c.sentence);
    }
}

TEST_F(ApiTest, ATimeOutAndARefusedConnectionGiveDifferentSentences) {
    server.set_fault("GET /api/mobile/session", Fault::delayed(5s));
    auto slow = client();
    // With the cap at 200 ms, the 5 s delay must end as a time-out long before the answer comes.
    slow.timeout_cap = 200ms;
    auto started = std::chrono::steady_clock::now();
    auto timed_out = run_task(fetch_session(slow));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error().kind, ApiError::Kind::Failure);
    EXPECT_EQ(timed_out.error().text(), "The server took too long to answer.");

    // Nothing listens on this port, so the connection is refused rather than timed out.
    auto refused = run_task(fetch_session(new_api_client("http://127.0.0.1:" + std::to_string(test::unused_loopback_port()), {})));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ApiError::Kind::Failure);
    EXPECT_EQ(refused.error().text(), "Could not reach the server. Check your connection.");

    // A dropped connection is neither: the client's own description.
    server.set_fault("GET /api/mobile/session", Fault::dropped());
    auto dropped = run_task(fetch_session(client()));
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error().kind, ApiError::Kind::Failure);
    EXPECT_NE(dropped.error().text(), "The server took too long to answer.");
    EXPECT_NE(dropped.error().text(), "Could not reach the server. Check your connection.");
    EXPECT_FALSE(dropped.error().text().empty());
}

TEST_F(ApiTest, FaultsCarriedByTheRequestFailWhenSentAndNothingReachesTheServer) {
    // An owner holding CR LF is rejected before sending. The error text must not quote it, and the
    // server must receive nothing.
    auto bad_owner = run_task(upload_chunk(client(), kKnownId, 0, "x", std::string("own\r\nX-Evil: 1")));
    ASSERT_FALSE(bad_owner.ok());
    EXPECT_EQ(bad_owner.error().kind, ApiError::Kind::Failure);
    EXPECT_EQ(bad_owner.error().text().find("X-Evil"), std::string::npos) << "the owner token must not be quoted";

    // A base that is not a URL fails as something other than an unreachable server. The check on
    // the last line shows it never reached the server either.
    auto bad_url = run_task(fetch_session(new_api_client("not a server", std::string(kKnownToken))));
    ASSERT_FALSE(bad_url.ok());
    EXPECT_EQ(bad_url.error().kind, ApiError::Kind::Failure);
    EXPECT_NE(bad_url.error().text(), "Could not reach the server. Check your connection.");
    EXPECT_TRUE(server.received().empty());
}

TEST_F(ApiTest, ACheckedSuccessKeepsItsBodyForTheOperation) {
    HttpResponse ok{200, {}, R"({"committed":true})"};
    // A 2xx answer keeps its body for the operation to decode. Any other status gives the generic
    // sentence with its code.
    auto checked = check_response(ok);
    ASSERT_TRUE(checked.ok());
    EXPECT_EQ(checked->body, R"({"committed":true})");
    HttpResponse refused{418, {}, "teapot"};
    auto failed = check_response(refused);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "The server answered 418.");
}

// A create answer is accepted either as an object with id, capMs and wsAudioPath, where a null
// relayOwner is allowed, or as a four-item array in that order. A fractional or negative capMs, a
// missing field, text after the JSON or HTML all fail with the same fixed text, not the parser's
// own message.
TEST_F(ApiTest, SuccessBodiesOfTheWrongFormAreFailuresThatHideTheReadersWords) {
    struct Case {
        const char* body;
        bool ok;
    } cases[] = {
        {R"({"id":"rec000000009","capMs":90000,"wsAudioPath":"/a"})", true},
        {R"({"id":"rec000000009","capMs":90000,"wsAudioPath":"/a","relayOwner":null})", true},
        {R"(["rec000000009",90000,"/a","own"])", true},
        {R"({"id":"rec000000009","capMs":90000.5,"wsAudioPath":"/a"})", false},
        {R"({"id":"rec000000009","capMs":-1,"wsAudioPath":"/a"})", false},
        {R"({"id":"rec000000009","capMs":90000})", false},
        {R"({"id":"rec000000009","capMs":90000,"wsAudioPath":"/a"} x)", false},
        {"<html>ok</html>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        server.push_fault("POST /api/zolviks", Fault::answer(201, c.body));
        auto created = run_task(create_recording(client(), std::nullopt));
        EXPECT_EQ(created.ok(), c.ok);
        if (!created.ok()) {
            EXPECT_EQ(created.error().kind, ApiError::Kind::Failure);
            EXPECT_EQ(created.error().text(), "error decoding the answer body");
        } else {
            EXPECT_EQ(created->cap_ms, 90000u);
        }
    }
}

// A stop request is sent again only when no answer came. A status answer, or a 200 whose body
// cannot be read, ends after one attempt.
TEST_F(ApiTest, StopIsTriedAgainOnlyWithoutAnAnswer) {
    StopBody body;
    body.reason = "cap";
    // A fresh client per case: curl itself sends a request again when a kept connection turns out dead,
    // which would hide the attempt counted here.
    auto fresh = [&] {
        auto c = client();
        c.timeout_cap = 300ms;
        return c;
    };
    const std::string route = "POST /api/zolviks/{id}/stop";

    // The 3 s delay outlasts the 300 ms cap, so the first attempt times out. The second meets no
    // queued fault and succeeds.
    server.push_fault(route, Fault::delayed(3s));
    auto second_try = run_task(post_stop(fresh(), kKnownId, body));
    EXPECT_TRUE(second_try.ok()) << second_try.error().text();
    EXPECT_EQ(server.received(route).size(), 2u);

    server.clear_received();
    server.push_fault(route, Fault::answer(409, R"({"error":"busy"})"));
    auto refused = run_task(post_stop(fresh(), kKnownId, body));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().has_status(409));
    EXPECT_EQ(server.received(route).size(), 1u);

    server.clear_received();
    server.push_fault(route, Fault::dropped());
    // Dropped then timed out: two attempts, and the error reported is the time-out from the second
    // one.
    server.push_fault(route, Fault::delayed(3s));
    auto both_failed = run_task(post_stop(fresh(), kKnownId, body));
    ASSERT_FALSE(both_failed.ok());
    EXPECT_EQ(both_failed.error().text(), "The server took too long to answer.");
    EXPECT_EQ(server.received(route).size(), 2u);

    server.clear_received();
    server.push_fault(route, Fault::answer(200, R"({"committed":"yes"})"));
    auto unreadable = run_task(post_stop(fresh(), kKnownId, body));
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().kind, ApiError::Kind::Failure);
    EXPECT_EQ(server.received(route).size(), 1u);
}

// Small posts try again on a 5xx status or on no answer, for up to three attempts in all. A 4xx
// ends at once.
TEST_F(ApiTest, SmallPostsRetryServerErrorsAndNoAnswerUpToThreeTimes) {
    const std::string route = "POST /api/zolviks/{id}/signals";
    auto body = signal_body_json("idle", nullptr, 2, 1);
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        std::size_t attempts;
        std::optional<unsigned> status;  // of the final error; nothing: success
        bool ok;
    } cases[] = {
        {"503 three times", {Fault::answer(503), Fault::answer(503), Fault::answer(503)}, 3, 503, false},
        {"404 once", {Fault::answer(404)}, 1, 404, false},
        {"400 once", {Fault::answer(400)}, 1, 400, false},
        {"500 then success", {Fault::answer(500)}, 2, std::nullopt, true},
        {"no answer then 502", {Fault::dropped(), Fault::answer(502), Fault::answer(502)}, 3, 502, false},
        {"no answer three times", {Fault::dropped(), Fault::dropped(), Fault::dropped()}, 3, std::nullopt, false},
    };
    // In "500 then success" only one fault is queued, so the second attempt reaches the normal
    // route and succeeds.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_received();
        for (const auto& fault : c.faults) server.push_fault(route, fault);
        auto answer = run_task(send_signal(client(), kKnownId, body));
        EXPECT_EQ(answer.ok(), c.ok);
        EXPECT_EQ(server.received(route).size(), c.attempts);
        if (!answer.ok()) {
            // Three dropped connections end in a failure that carries no status.
            EXPECT_EQ(answer.error().is_status(), c.status.has_value());
            if (c.status) {
                EXPECT_EQ(answer.error().status, *c.status);
            }
        }
        // Removes any fault a case did not use, so the next case starts clean.
        server.clear_faults(route);
    }
}

// Accepted logs nothing. Refused is logged as refused for good, and Later as will retry. A 413 and
// a 410 are final, while a 409 and a time-out are left to retry.
TEST_F(ApiTest, DeclaringTheTotalHasThreeOutcomesAndLogsTwo) {
    const std::string route = "POST /api/zolviks/{id}/video-chunks";
    struct Case {
        const char* name;
        std::optional<Fault> fault;
        DeclareOutcome outcome;
        std::string line;  // empty: nothing logged
    } cases[] = {
        {"accepted", std::nullopt, DeclareOutcome::Accepted, ""},
        {"204", Fault::answer(204), DeclareOutcome::Accepted, ""},
        {"413", Fault::answer(413), DeclareOutcome::Refused,
         "[warning zolvik_desktop_lib::outbox] [zolvik/outbox] rec000000001: the video total was refused for good: "
         "The server answered 413."},
        {"410", Fault::answer(410), DeclareOutcome::Refused,
         "[warning zolvik_desktop_lib::outbox] [zolvik/outbox] rec000000001: the video total was refused for good: "
         "This Zolvik preview has ended."},
        {"409", Fault::answer(409), DeclareOutcome::Later,
         "[warning zolvik_desktop_lib::outbox] [zolvik/outbox] rec000000001: declaring the video total failed, will "
         "retry: The server answered 409."},
        {"time-out", Fault::delayed(3s), DeclareOutcome::Later,
         "[warning zolvik_desktop_lib::outbox] [zolvik/outbox] rec000000001: declaring the video total failed, will "
         "retry: The server took too long to answer."},
    };
    auto quick = client();
    // 300 ms against the 3 s delay turns the time-out case into a quick Later.
    quick.timeout_cap = 300ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogRecorder logs;
        if (c.fault) server.push_fault(route, *c.fault);
        EXPECT_EQ(run_task(declare_video_total(quick, kKnownId, 0, std::nullopt)), c.outcome);
        auto lines = logs.lines();
        if (c.line.empty()) {
            EXPECT_EQ(logs.count("[zolvik/outbox]"), 0u);
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.line + "\n");
        }
    }
}

// Only integers that are non-negative and fit in 32 bits are kept from missing: from 3, "x", -1,
// 5.5 and 7 that leaves 3 and 7, and 4294967296 is one past the largest, so it is dropped. Other
// shapes give an empty list, but text that is not JSON is a failure.
TEST_F(ApiTest, MissingSegmentAnswers) {
    const std::string route = "GET /api/zolviks/{id}/video-chunks";
    struct Case {
        const char* body;
        std::vector<std::uint32_t> missing;
    } cases[] = {
        {R"({"missing":[3,"x",-1,5.5,7]})", {3, 7}},
        {R"({"missing":[4294967296,2]})", {2}},
        {R"({"missing":null})", {}},
        {R"({})", {}},
        {R"([1,2])", {}},
        {R"({"missing":{"0":1}})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        server.push_fault(route, Fault::answer(200, c.body));
        auto answer = run_task(ask_missing_segments(client(), kKnownId, 8));
        ASSERT_TRUE(answer.ok()) << answer.error().text();
        EXPECT_EQ(answer.value(), c.missing);
    }
    server.push_fault(route, Fault::answer(200, "missing: 3", "text/plain"));
    auto not_json = run_task(ask_missing_segments(client(), kKnownId, 8));
    ASSERT_FALSE(not_json.ok());
    EXPECT_EQ(not_json.error().kind, ApiError::Kind::Failure);

    // The fake server's own answer reflects what it holds.
    {
        std::lock_guard lock(api->mutex);
        // The fake route holds segments 0 and 2. With a declared total of 4 it answers that 1 and
        // 3 are missing.
        api->recordings[kKnownId].segments = {{0, "a"}, {2, "c"}};
    }
    auto real = run_task(ask_missing_segments(client(), kKnownId, 4));
    ASSERT_TRUE(real.ok());
    EXPECT_EQ(real.value(), (std::vector<std::uint32_t>{1, 3}));
}

TEST_F(ApiTest, RedirectsAreFollowedOnlyWithinTheServersOrigin) {
    test::TestServer elsewhere;
    (void)test::install_api_routes(elsewhere);
    const std::string upload = "POST /api/zolviks/{id}/video-chunks";
    const std::string upload_target = std::string("/api/zolviks/") + kKnownId + "/video-chunks?seq=0";
    const std::string session = "GET /api/mobile/session";
    const std::string exchange = "POST /api/desktop/token";
    // What each operation ended with: nothing for success.
    auto upload_call = [&](ApiClient c) -> std::optional<ApiError> {
        auto r = run_task(upload_chunk(c, kKnownId, 0, "segment bytes", std::string("owner_secret")));
        return r.ok() ? std::nullopt : std::optional(r.error());
    };
    auto session_call = [](ApiClient c) -> std::optional<ApiError> {
        auto r = run_task(fetch_session(c));
        return r.ok() ? std::nullopt : std::optional(r.error());
    };
    auto exchange_call = [](ApiClient c) -> std::optional<ApiError> {
        auto r = run_task(exchange_code(c, "the_code", "the_verifier", "Lab"));
        return r.ok() ? std::nullopt : std::optional(r.error());
    };
    // The port string builds URLs on the same port under another host name or scheme.
    const auto port = std::to_string(server.port());
    struct Case {
        const char* name;
        std::string route;
        test::Fault fault;
        std::function<std::optional<ApiError>(ApiClient)> call;
        std::size_t requests;             // that reached this server
        std::optional<unsigned> refused;  // the refusal's status; nothing: followed
    } cases[] = {
        {"the token exchange to another server", exchange,
         test::Fault::redirect(elsewhere.base_url() + "/api/desktop/token", 307), exchange_call, 1, 307},
        {"a segment to another server", upload, test::Fault::redirect(elsewhere.base_url() + upload_target, 308),
         upload_call, 1, 308},
        {"a segment to another host name of this server", upload,
         test::Fault::redirect("http://localhost:" + port + upload_target, 307), upload_call, 1, 307},
        {"the session to https on this port", session,
         test::Fault::redirect("https://127.0.0.1:" + port + "/api/mobile/session", 302), session_call, 1, 302},
        {"a segment to a relative path", upload, test::Fault::redirect(upload_target, 308), upload_call, 2, {}},
        {"the session to this server's own address", session,
         test::Fault::redirect(server.base_url() + "/api/mobile/session", 301), session_call, 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_received();
        testing::LogRecorder logs;
        server.push_fault(c.route, c.fault);
        auto error = c.call(client());
        auto got = server.received(c.route);
        ASSERT_EQ(got.size(), c.requests);
        if (c.refused) {
            ASSERT_TRUE(error.has_value());
            EXPECT_TRUE(error->has_status(static_cast<std::uint16_t>(*c.refused)));
            EXPECT_EQ(error->text(), fmt::format("The server answered {}.", *c.refused));
            // Each refusal logs exactly one warning, and the error keeps the redirect's own
            // status.
            EXPECT_EQ(logs.count("warning", "[zolvik/api] not following a redirect"), 1u) << logs.text();
        } else {
            EXPECT_FALSE(error.has_value()) << error->text();
            EXPECT_EQ(logs.count("[zolvik/api]"), 0u) << logs.text();
            // A followed redirect keeps the request whole: the segment's body and its owner go along.
            EXPECT_EQ(got[1].body, got[0].body);
            EXPECT_EQ(got[1].header("x-zolvik-relay-owner"), got[0].header("x-zolvik-relay-owner"));
            EXPECT_EQ(got[1].header("authorization"), got[0].header("authorization"));
        }
        server.clear_faults(c.route);
    }
    // The other server is never contacted, even by the refused redirects.
    EXPECT_TRUE(elsewhere.received().empty());

    // A redirect that never ends is given up.
    server.clear_received();
    // A standing fault, so every hop redirects again and the chain never ends.
    server.set_fault(session, test::Fault::redirect("/api/mobile/session", 302));
    auto looping = run_task(fetch_session(client()));
    ASSERT_FALSE(looping.ok());
    EXPECT_EQ(looping.error().kind, ApiError::Kind::Failure);
    // The client gives up after a bounded number of hops, which must stay at or under 12 requests.
    EXPECT_LE(server.received(session).size(), 12u);
}

// The limit stops reading an answer; it does not turn a success whose body is never read into a failure.
TEST_F(ApiTest, AnswersLongerThanTheLimitAreNotRead) {
    const std::string missing_route = "GET /api/zolviks/{id}/video-chunks";
    const std::string upload_route = "POST /api/zolviks/{id}/video-chunks";
    const auto path = std::string("/api/zolviks/") + kKnownId + "/video-chunks";
    // Whitespace after a JSON value is allowed, so padding keeps an answer readable at any length.
    auto padded = [](std::string json, std::size_t length) {
        json.resize(length, ' ');
        return json;
    };
    // What each operation ended with: nothing for success.
    auto ask = [&]() -> std::optional<ApiError> {
        auto r = run_task(ask_missing_segments(client(), kKnownId, 2));
        if (!r.ok()) return r.error();
        EXPECT_EQ(r.value(), std::vector<std::uint32_t>{1});
        return std::nullopt;
    };
    auto upload = [&]() -> std::optional<ApiError> {
        auto r = run_task(upload_chunk(client(), kKnownId, 0, "segment bytes", std::nullopt));
        return r.ok() ? std::nullopt : std::optional(r.error());
    };
    struct Case {
        const char* name;
        // Bound to the route strings above, which outlive the cases array.
        const std::string& route;
        std::function<std::optional<ApiError>()> call;
        unsigned status;
        std::string body;
        std::optional<std::string> error;  // the failure's text; nothing: success
        bool logged;
    } cases[] = {
        {"an answer at the limit", missing_route, ask, 200, padded(R"({"missing":[1]})", kMaxAnswerBytes),
         std::nullopt, false},
        {"an answer one byte over", missing_route, ask, 200, padded(R"({"missing":[1]})", kMaxAnswerBytes + 1),
         "error decoding the answer body", true},
        {"a refusal at the limit", missing_route, ask, 401, padded(R"({"error":"sign_in_required"})", kMaxAnswerBytes),
         "Sign in to keep recording.", false},
        {"a refusal one byte over", missing_route, ask, 401,
         padded(R"({"error":"sign_in_required"})", kMaxAnswerBytes + 1), "You were signed out. Sign in again.", true},
        {"an unread success one byte over", upload_route, upload, 200, padded("{}", kMaxAnswerBytes + 1), std::nullopt,
         true},
        {"an unread refusal one byte over", upload_route, upload, 413, padded("{}", kMaxAnswerBytes + 1),
         "The server answered 413.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogRecorder logs;
        server.push_fault(c.route, Fault::answer(c.status, c.body));
        auto error = c.call();
        if (!c.error) {
            EXPECT_FALSE(error.has_value()) << error->text();
        } else {
            ASSERT_TRUE(error.has_value());
            // Every expected error here is a status error except one raised on a 200.
            EXPECT_EQ(error->is_status(), c.status != 200);
            EXPECT_EQ(error->text(), *c.error);
        }
        // The method is the route text before its first space, for example GET.
        const auto method = c.route.substr(0, c.route.find(' '));
        EXPECT_EQ(logs.count("warning", "[zolvik/api] the answer to " + method + " " + path + " is longer than 1048576 bytes"),
                  c.logged ? 1u : 0u)
            << logs.text();
    }
}

// Redirects followed by hand share the one time-out of the exchange. The first hop takes most of it and
// the second is held past it: with one deadline the exchange ends at the limit, while a hop given a
// limit of its own (the deadline only looked at between hops) would wait a whole limit more.
TEST_F(ApiTest, ARedirectChainSharesOneTimeOut) {
    const std::string session = "GET /api/mobile/session";
    constexpr auto kLimit = 2000ms;
    auto c = client();
    c.timeout_cap = kLimit;
    auto slow_hop = Fault::redirect("/api/mobile/session", 302);
    // The first hop answers after 1200 ms, that is 2000 * 6 / 10.
    slow_hop.delay = kLimit * 6 / 10;
    server.push_fault(session, slow_hop);
    auto held = std::make_shared<test::FaultGate>();
    auto held_hop = Fault::redirect("/api/mobile/session", 302);
    // The second hop waits on the gate, which opens only after the client has given up.
    held_hop.gate = held;
    server.push_fault(session, held_hop);

    auto began = std::chrono::steady_clock::now();
    auto answer = run_task(fetch_session(c));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    // Opened after the time is taken, so the server does not stay blocked on the held hop.
    held->open();
    ASSERT_FALSE(answer.ok()) << "the held hop was answered";
    EXPECT_EQ(answer.error().text(), "The server took too long to answer.");
    // One deadline ends the chain at the limit, a limit per hop no sooner than 1.6 limits: half a limit
    // between them is left for a loaded machine.
    EXPECT_LT(took, kLimit * 3 / 2) << "the redirect chain took " << took.count() << " ms under a limit of "
                                    << kLimit.count() << " ms";
    EXPECT_EQ(server.received(session).size(), 2u) << "the first hop was not followed";
}

TEST(ApiTimeouts, HaveTheirSpecifiedValues) {
    using namespace api_timeouts;
    EXPECT_EQ(kCreate, 20s);
    EXPECT_EQ(kCancel, 10s);
    EXPECT_EQ(kUpload, 30s);
    EXPECT_EQ(kAskMissing, 10s);
    EXPECT_EQ(kDeclare, 30s);
    EXPECT_EQ(kStop, 10s);
    EXPECT_EQ(kSmallPost, 5s);
    EXPECT_EQ(kLookupRequest, 10s);
    EXPECT_EQ(kFetchSession, 15s);
    EXPECT_EQ(kRevoke, 10s);
    EXPECT_EQ(kExchange, 20s);
    // Three attempts, as the small-post retry cases count.
    EXPECT_EQ(kSmallPostAttempts, 3);
}

}  // namespace
}  // namespace zolvik

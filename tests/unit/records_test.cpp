/*
 * Checks the record readers and the request body builders. Each reader test parses text strictly
 * through the parse helper and hands the Json to a reader such as read_session_info, whose result
 * carries ok(), error() and -> access to the fields. Rejected cases only check that the reader
 * fails. The body test compares compact output text byte for byte, so key order and number
 * formatting are part of what is checked.
 */
#include <gtest/gtest.h>

#include "runtime/json.h"
#include "server/records.h"

namespace zolvik {
namespace {

// If the strict parse fails, this records a non-fatal failure naming the text and returns a
// default Json, so the reader under test still runs.
Json parse(const char* text) {
    auto parsed = parse_strict(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed.ok() ? parsed.value() : Json();
}

// The cases fix these rules. accounts must be a boolean, and a string "true" is refused. user is
// optional and may be an object or a two-item array. Inside the object, email is required, name
// may be a string or null, and extra keys are ignored. signedOut defaults to false, but an
// explicit null is refused. An array like [true,null,true] is read by position. An empty array and
// a bare string are refused.
TEST(Records, SessionInfo) {
    struct Case {
        const char* text;
        bool ok;
        bool accounts;
        std::optional<UserInfo> user;
        bool signed_out;
    } cases[] = {
        {R"({"accounts":true})", true, true, std::nullopt, false},
        {R"({"accounts":false,"user":{"email":"a@b.c","name":null},"signedOut":false})", true, false,
         UserInfo{"a@b.c", std::nullopt}, false},
        {R"({"accounts":true,"user":{"email":"a@b.c","name":"Ada","extra":[1]},"x":{}})", true, true,
         UserInfo{"a@b.c", "Ada"}, false},
        {R"({"accounts":true,"user":["a@b.c","Ada"]})", true, true, UserInfo{"a@b.c", "Ada"}, false},
        {R"([true,null,true])", true, true, std::nullopt, true},
        {R"({"user":null,"signedOut":true})", false, false, std::nullopt, false},
        {R"({"accounts":"true"})", false, false, std::nullopt, false},
        {R"({"accounts":true,"signedOut":null})", false, false, std::nullopt, false},
        {R"({"accounts":true,"user":{"name":"Ada"}})", false, false, std::nullopt, false},
        {R"({"accounts":true,"user":"ada"})", false, false, std::nullopt, false},
        {R"({"accounts":true,"user":{"email":"a@b.c","email":"d@e.f"}})", false, false, std::nullopt, false},
        {R"([])", false, false, std::nullopt, false},
        {R"("accounts")", false, false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = read_session_info(parse(c.text));
        // On a mismatch, ASSERT ends the test, so the -> reads below never reach a failed result.
        // When the reader failed, its error text is shown.
        ASSERT_EQ(read.ok(), c.ok) << (read.ok() ? "" : read.error());
        if (!c.ok) continue;
        EXPECT_EQ(read->accounts, c.accounts);
        EXPECT_EQ(read->user, c.user);
        EXPECT_EQ(read->signed_out, c.signed_out);
    }
}

// Unknown keys are ignored. committed, token and user are required, and a null user is refused.
// brief and status become empty when absent, but an explicit null brief is refused.
TEST(Records, StopAnswerTokenGrantAndRequestBrief) {
    EXPECT_TRUE(read_stop_answer(parse(R"({"committed":true,"extra":1})"))->committed);
    EXPECT_FALSE(read_stop_answer(parse(R"({"committed":false})"))->committed);
    EXPECT_FALSE(read_stop_answer(parse(R"({})")).ok());
    // parse accepts this duplicate, or its EXPECT would fail. So it is the reader that refuses a
    // repeated top-level key.
    EXPECT_FALSE(read_stop_answer(parse(R"({"committed":true,"committed":false})")).ok());
    // A repeat inside a value the reader skips is not the record's business.
    EXPECT_TRUE(read_stop_answer(parse(R"({"committed":true,"extra":{"a":1,"a":2}})"))->committed);

    auto grant = read_token_grant(parse(R"({"token":"zvd_1","user":{"email":"a@b.c"}})"));
    ASSERT_TRUE(grant.ok());
    EXPECT_EQ(grant->token, "zvd_1");
    EXPECT_EQ(grant->user, (UserInfo{"a@b.c", std::nullopt}));
    EXPECT_FALSE(read_token_grant(parse(R"({"token":"zvd_1"})")).ok());
    EXPECT_FALSE(read_token_grant(parse(R"({"token":"zvd_1","user":null})")).ok());

    auto brief = read_request_brief(parse(R"({"id":"req_abcdefgh"})"));
    ASSERT_TRUE(brief.ok());
    EXPECT_EQ(brief->brief, "");
    EXPECT_EQ(brief->status, "");
    auto full = read_request_brief(parse(R"({"status":"open","brief":"Fix it","id":"req_abcdefgh"})"));
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->brief, "Fix it");
    EXPECT_EQ(full->status, "open");
    EXPECT_FALSE(read_request_brief(parse(R"({"id":"req_abcdefgh","brief":null})")).ok());
}

// The stop body keeps its own key order. relayOwner is written as null when unset, while the two
// click timings are left out when unset.
TEST(Records, RequestBodiesKeepTheirKeyOrder) {
    EXPECT_EQ(to_compact(create_body_json(std::nullopt)),
              R"({"displaySurface":"monitor","mode":"silent","purpose":"findings"})");
    EXPECT_EQ(to_compact(exchange_body_json("c", "Desk", "v")), R"({"code":"c","deviceLabel":"Desk","verifier":"v"})");
    StopBody bare;
    bare.reason = "disconnected";
    EXPECT_EQ(to_compact(stop_body_json(bare)),
              R"({"reason":"disconnected","durationMs":0,"expectedVideoChunks":0,"audioGaps":[],"relayOwner":null})");
    StopBody full;
    full.reason = "user";
    // The expected text holds all 20 digits of the largest 64-bit value. A number rounded through
    // a double would not match it.
    full.duration_ms = 18446744073709551615ull;
    full.expected_video_chunks = 4294967295u;
    full.audio_gaps = {{1, 2}, {3, 4}};
    full.relay_owner = "o\"1";
    full.click_to_finish_ms = 7;
    full.click_to_stop_ms = 8;
    EXPECT_EQ(to_compact(stop_body_json(full)),
              R"({"reason":"user","durationMs":18446744073709551615,"expectedVideoChunks":4294967295,)"
              R"("audioGaps":[{"fromMs":1,"toMs":2},{"fromMs":3,"toMs":4}],"relayOwner":"o\"1","clickToFinishMs":7,)"
              R"("clickToStopMs":8})");
}

}  // namespace
}  // namespace zolvik

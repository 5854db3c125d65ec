/*
 * Checks how failed requests become the text shown to the user, and how ApiError reports its text
 * and status.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "server/api_client.h"

namespace zolvik {
namespace {

// A timeout counts whether it shows as the Timeout kind or as ETIMEDOUT inside a Connect or
// Request error. Otherwise any Connect error reads as unreachable, and every other error keeps its
// own description.
TEST(FriendlyRequestError, ATimeOutAnywhereWinsThenAFailedConnectionThenTheClientsWords) {
    using K = HttpError::Kind;
    struct Case {
        HttpError error;
        std::string text;
    } cases[] = {
        {{K::Timeout, 0, "Operation timed out after 10001 milliseconds", ""}, "The server took too long to answer."},
        {{K::Connect, ETIMEDOUT, "Failed to connect to host", ""}, "The server took too long to answer."},
        {{K::Request, ETIMEDOUT, "Recv failure: Connection timed out", ""}, "The server took too long to answer."},
        {{K::Connect, ECONNREFUSED, "Failed to connect to 127.0.0.1 port 9", ""},
         "Could not reach the server. Check your connection."},
        {{K::Connect, 0, "Could not resolve host: nowhere.invalid", ""},
         "Could not reach the server. Check your connection."},
        {{K::Request, ECONNRESET, "Recv failure: Connection reset by peer", ""}, "Recv failure: Connection reset by peer"},
        {{K::Builder, 0, "builder error: invalid URL", ""}, "builder error: invalid URL"},
        {decode_error("missing field `token`"), "error decoding the answer body"},
    };
    for (const auto& c : cases) {
        // The description labels each case, so a failure shows which error broke.
        SCOPED_TRACE(c.error.description);
        EXPECT_EQ(friendly_request_error(c.error), c.text);
    }
}

// Both a status error and a failure give only their message as text; the failure's second string
// is left out.
TEST(ApiError, TextIsTheMessageAloneForBothKinds) {
    auto status = ApiError::from_status(409, "The server answered 409.");
    EXPECT_EQ(status.text(), "The server answered 409.");
    EXPECT_TRUE(status.has_status(409));
    auto failure = ApiError::failure("error decoding the answer body", "invalid type for `capMs`");
    EXPECT_EQ(failure.text(), "error decoding the answer body");
    EXPECT_FALSE(failure.is_status());
    // A failure has no status, so even has_status(0) is false.
    EXPECT_FALSE(failure.has_status(0));
}

}  // namespace
}  // namespace zolvik

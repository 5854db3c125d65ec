/*
 * Checks how the test server reads an HTTP Range header against a body size and answers it.
 * read_range yields Whole, Unsatisfiable, or Part with inclusive first and last bytes.
 * ranged_response turns that result into a 200, 206 or 416 response with the matching headers.
 */
#include <gtest/gtest.h>

#include "support/test_server/byte_range.h"

namespace zolvik::test {
namespace {

using Kind = RangeRequest::Kind;

// first and last are compared only when kind is Part.
struct RangeCase {
    std::optional<std::string> header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

TEST(ByteRange, ReadsTheFormsPlayersSendAndRefusesRangesPastTheEnd) {
    // An open end, or an end past the body, is cut to size minus one. A suffix "-N" takes the last
    // N bytes, so "-30" of 100 gives 70..99 and "-500" gives the whole body. A start at or past
    // the size, "-0", or any range of an empty body is refused.
    const RangeCase cases[] = {
        {std::nullopt, 100, Kind::Whole},
        {"bytes=0-", 100, Kind::Part, 0, 99},
        {"bytes=10-19", 100, Kind::Part, 10, 19},
        {"bytes=90-500", 100, Kind::Part, 90, 99},  // cut to the end
        {"bytes=99-99", 100, Kind::Part, 99, 99},
        {"bytes=-30", 100, Kind::Part, 70, 99},
        {"bytes=-500", 100, Kind::Part, 0, 99},
        {"bytes=100-", 100, Kind::Unsatisfiable},
        {"bytes=100-200", 100, Kind::Unsatisfiable},
        {"bytes=-0", 100, Kind::Unsatisfiable},
        {"bytes=0-", 0, Kind::Unsatisfiable},
        {"bytes=-5", 0, Kind::Unsatisfiable},
        // Not a range this server reads: the whole body, as if no header were sent.
        {"bytes=20-10", 100, Kind::Whole},
        {"bytes=0-1,5-6", 100, Kind::Whole},
        {"items=0-1", 100, Kind::Whole},
        {"bytes=x-1", 100, Kind::Whole},
        {"bytes=-", 100, Kind::Whole},
        {"bytes=99999999999999999999-", 100, Kind::Whole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("(none)") + " of " + std::to_string(c.size));
        auto range = read_range(c.header, c.size);
        EXPECT_EQ(range.kind, c.kind);
        if (c.kind == Kind::Part) {
            EXPECT_EQ(range.first, c.first);
            EXPECT_EQ(range.last, c.last);
        }
    }
}

TEST(ByteRange, AnswersWithThePartAndItsPlaceOrWithTheSize) {
    const std::string body = "0123456789";
    auto part = ranged_response(body, "video/mp4", "bytes=2-4");
    EXPECT_EQ(part.status, 206u);
    EXPECT_EQ(part.body, "234");
    // Only the first header with that name is compared; later duplicates are never looked at.
    auto has = [](const Response& r, const std::string& name, const std::string& value) {
        for (const auto& [n, v] : r.headers)
            if (n == name) return v == value;
        return false;
    };
    EXPECT_TRUE(has(part, "content-range", "bytes 2-4/10"));
    EXPECT_TRUE(has(part, "content-type", "video/mp4"));

    auto whole = ranged_response(body, "video/mp4", std::nullopt);
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.body, body);
    EXPECT_TRUE(has(whole, "accept-ranges", "bytes"));

    // Byte 10 is the first one past a ten-byte body, so the answer is 416 with the size in
    // content-range.
    auto refused = ranged_response(body, "video/mp4", "bytes=10-");
    EXPECT_EQ(refused.status, 416u);
    EXPECT_TRUE(refused.body.empty());
    EXPECT_TRUE(has(refused, "content-range", "bytes */10"));
}

}  // namespace
}  // namespace zolvik::test

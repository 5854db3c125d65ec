/*
 * Tests check_record_link, which splits a launch argument into an accepted record request id or an
 * ignored link with a reason, and find_deep_link_arg, which picks out the arguments that look like
 * scheme links. The cases fix the accepted form. The scheme matches in any letter case, while
 * "record" and "request=" must appear exactly as written. The id must be twelve characters drawn
 * from letters, digits, "_" and "-".
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "session/deep_links.h"

namespace zolvik {
namespace {

struct LinkCase {
    std::string link;
    //! The accepted id, or the reason the link is ignored.
    std::string expected;
    // This chooses which variant alternative the case expects, and whether `expected` is compared
    // with the id or the reason.
    bool accepted;
};

// A bad character is reported even when the length is also wrong: "abc/" is four characters and
// "abcdefghijkl&x=1" is sixteen, yet both give the character reason. A multi-byte character in the
// scheme makes it not a zolvik link at all, while "zolvik:" alone is a zolvik link that is not a
// record link.
TEST(RecordLinkCheck, AcceptsOnlyTheOneForm) {
    const LinkCase cases[] = {
        {"zolvik://record?request=abcDEF123_-x", "abcDEF123_-x", true},
        {"ZOLVIK://record?request=abcDEF123_-x", "abcDEF123_-x", true},
        {"ZoLvIk://record?request=abcdefghijkl", "abcdefghijkl", true},
        {"zolvik://RECORD?request=abcDEF123_-x", "not a record link", false},
        {"zolvik:record", "not a record link", false},
        {"zolvik:", "not a record link", false},
        {"zolvikx://record?request=abcdefghijkl", "not a zolvik link", false},
        {"zolvik", "not a zolvik link", false},
        {"zolv", "not a zolvik link", false},
        {"", "not a zolvik link", false},
        {"https://record?request=abcdefghijkl", "not a zolvik link", false},
        {"zolvik\xC3\xA9://x", "not a zolvik link", false},
        {"zolvi\xC3\xA9", "not a zolvik link", false},
        {"zolvik://record?request=abc", "request id is the wrong length", false},
        {"zolvik://record?request=", "request id is the wrong length", false},
        {"zolvik://record?request=abcdefghijklm", "request id is the wrong length", false},
        {"zolvik://record?request=abc/", "request id has a character it may not", false},
        {"zolvik://record?request=abcdefghijkl&x=1", "request id has a character it may not", false},
        {"zolvik://record?request=abcdefghij.l", "request id has a character it may not", false},
        {"zolvik://record?request=abcdefghijk\xC3\xA9", "request id has a character it may not", false},
        {"zolvik://record?request", "not a record link", false},
    };
    for (const auto& c : cases) {
        auto checked = check_record_link(c.link);
        if (c.accepted) {
            ASSERT_TRUE(std::holds_alternative<AcceptedLink>(checked)) << c.link;
            EXPECT_EQ(std::get<AcceptedLink>(checked).request_id, c.expected) << c.link;
        } else {
            ASSERT_TRUE(std::holds_alternative<IgnoredLink>(checked)) << c.link;
            EXPECT_EQ(std::get<IgnoredLink>(checked).reason, c.expected) << c.link;
        }
    }
}

// Finding is looser than checking: any argument that starts with the scheme and a colon, in any
// case, counts, even "zolvik:x". "zolvik" with no colon and "zolvik" followed by a non-ASCII byte
// are skipped.
TEST(RecordLinkCheck, FindsLinkArgumentsInAnyCase) {
    const std::vector<std::string> args = {"--flag", "ZOLVIK://record?request=abcdefghijkl", "zolvik", "zolvik:x",
                                           "zolvik\xC3\xA9x", "Zolvik:y"};
    std::vector<std::size_t> found;
    // The search resumes from one past each hit and stops once the returned index is not below
    // args.size(), which is how no further match is signalled.
    for (auto i = find_deep_link_arg(args, 0); i < args.size(); i = find_deep_link_arg(args, i + 1)) found.push_back(i);
    EXPECT_EQ(found, (std::vector<std::size_t>{1, 3, 5}));
}

}  // namespace
}  // namespace zolvik

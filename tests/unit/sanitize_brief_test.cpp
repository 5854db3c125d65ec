/*
 * Table-driven check that sanitize_brief reduces text to one display line. It keeps the first
 * non-blank line, collapses whitespace runs to one space and trims them. Invisible format
 * characters are shown as bracketed U+ code markers, and other control characters are dropped.
 * Output is capped at 80 characters with an ellipsis, and only the first 4000 input characters are
 * examined.
 */
#include <gtest/gtest.h>

#include <string>

#include "session/record_link.h"

namespace zolvik {
namespace {

std::string repeat(const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

struct BriefCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(SanitizeBrief, CleansToOneLine) {
    // The ellipsis is one character, so a cut result is 79 characters plus it, 80 in all.
    const std::string ellipsis = "\u2026";
    // Markers count toward the 80. In the last case, 75 d's plus the four-character marker start
    // "⟦U+2" reach 79, and then the ellipsis follows.
    const BriefCase cases[] = {
        {"plain text stays", "Fix the login page", "Fix the login page"},
        {"first blank line skipped, tab and inner runs shrink", "   \n\tCheck  the   header\nsecond line",
         "Check the header"},
        {"carriage return splits lines", "\r\nfirst\rsecond", "first"},
        {"line and paragraph separators split lines", "one\u2028two\u2029three", "one"},
        {"80 letters stay whole", repeat("a", 80), repeat("a", 80)},
        {"100 letters cut to 79 and an ellipsis", repeat("b", 100), repeat("b", 79) + ellipsis},
        {"zero-width space shows its marker", "left\u200Bright", "left\u27E6U+200B\u27E7right"},
        {"soft hyphen keeps four digits", "co\u00ADop", "co\u27E6U+00AD\u27E7op"},
        {"tag character written with five digits", "x\U000E0041y", "x\u27E6U+E0041\u27E7y"},
        {"bell dropped without a trace", "ring\u0007bell", "ringbell"},
        {"C1 control dropped", "a\u0085b", "ab"},
        {"no-break space separates words", "a\u00A0\u00A0b", "a b"},
        {"nothing but white space", " \t\n \u3000 \n", ""},
        {"empty", "", ""},
        {"text after character 4000 never looked at", repeat("c", 5000) + "\nlater", repeat("c", 79) + ellipsis},
        {"line break after 4000 characters of blanks leaves nothing", repeat(" ", 4000) + "\nword", ""},
        {"markers count toward the length", repeat("d", 75) + "\u200B", repeat("d", 75) + "\u27E6U+2" + ellipsis},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_brief(c.input), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace zolvik

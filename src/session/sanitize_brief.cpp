/*
 * Reduces a request's text to one short line fit to show in the prompt. Up to kLookLimit code
 * points are decoded from UTF-8, controls dropped, line breaks unified, and invisible format
 * characters replaced by a visible bracketed code. The first line holding a non-white-space
 * character is kept, its white-space runs folded to single spaces, and the result cut to kMaxChars
 * code points with an ellipsis.
 */
#include <fmt/format.h>

#include <string>
#include <vector>

#include "session/record_link.h"

namespace zolvik {
namespace {

// Bounds the decoding work; text past this many code points is never looked at.
constexpr std::size_t kLookLimit = 4000;
constexpr std::size_t kMaxChars = 80;

// Invisible format characters that a brief shows as a code marker, so that nothing hides in it.
constexpr std::pair<char32_t, char32_t> kInvisible[] = {
    {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C}, {0x115F, 0x1160}, {0x17B4, 0x17B5},
    {0x180B, 0x180F}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x206F}, {0x3164, 0x3164},
    {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

bool is_invisible(char32_t c) {
    for (auto [from, to] : kInvisible) {
        if (c >= from && c <= to) return true;
    }
    return false;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes UTF-8; a malformed sequence yields U+FFFD for its first byte.
std::vector<char32_t> decode(std::string_view text, std::size_t limit) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < text.size() && out.size() < limit) {
        auto b = static_cast<unsigned char>(text[i]);
        // 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; any other lead byte gives 0 and
        // becomes U+FFFD.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        char32_t c = 0xFFFD;
        if (len == 1) {
            c = b;
        } else if (len > 1 && i + len <= text.size()) {
            // Keeps the lead byte's payload bits: for length 2, 0x7F >> 2 = 0x1F keeps 5.
            char32_t v = b & (0x7F >> len);
            bool good = true;
            for (std::size_t k = 1; k < len; ++k) {
                auto cb = static_cast<unsigned char>(text[i + k]);
                if ((cb & 0xC0) != 0x80) {
                    good = false;
                    break;
                }
                v = (v << 6) | (cb & 0x3F);
            }
            static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            // Overlong forms, values past U+10FFFF and surrogates are refused; then only the lead
            // byte is consumed and the next byte is decoded afresh.
            if (good && v >= kMin[len] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                c = v;
            } else {
                len = 1;
            }
        } else {
            len = 1;
        }
        out.push_back(c);
        i += len;
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::string sanitize_brief(std::string_view text) {
    std::vector<char32_t> cleaned;
    for (char32_t c : decode(text, kLookLimit)) {
        if (c == U'\t') {
            cleaned.push_back(U' ');
        } else if (c == U'\n' || c == U'\r' || c == 0x2028 || c == 0x2029) {
            cleaned.push_back(U'\n');
        } else if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
            continue;
        } else if (is_invisible(c)) {
            cleaned.push_back(0x27E6);
            // {:04X} pads to at least four hex digits, so five-digit code points show all five.
            for (char ch : fmt::format("U+{:04X}", static_cast<std::uint32_t>(c))) cleaned.push_back(ch);
            cleaned.push_back(0x27E7);
        } else {
            cleaned.push_back(c);
        }
    }

    std::vector<char32_t> line;
    std::size_t start = 0;
    // <= lets the segment after a trailing \n be tested too; text with no visible character yields
    // an empty result.
    while (start <= cleaned.size()) {
        std::size_t end = start;
        while (end < cleaned.size() && cleaned[end] != U'\n') ++end;
        bool has_word = false;
        for (std::size_t k = start; k < end; ++k) {
            if (!is_white_space(cleaned[k])) {
                has_word = true;
                break;
            }
        }
        if (has_word) {
            bool in_word = false;
            for (std::size_t k = start; k < end; ++k) {
                if (is_white_space(cleaned[k])) {
                    in_word = false;
                    continue;
                }
                // A space goes in only before a word that is not the first, so "  a \t b " gives
                // "a b".
                if (!in_word && !line.empty()) line.push_back(U' ');
                in_word = true;
                line.push_back(cleaned[k]);
            }
            break;
        }
        start = end + 1;
    }

    std::string out;
    // 81 code points become the first 79 plus an ellipsis, 80 in all; counts are code points, not
    // bytes.
    if (line.size() > kMaxChars) {
        line.resize(kMaxChars - 1);
        line.push_back(0x2026);
    }
    for (char32_t c : line) append_utf8(out, c);
    return out;
}

}  // namespace zolvik

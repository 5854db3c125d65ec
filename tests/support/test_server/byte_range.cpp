/*
 * Parses a Range header that names one range, measuring it against a body of known size, and turns
 * the result into a 200, 206 or 416 reply. ranged_response calls read_range first, then cuts the
 * body with the first and last bytes that read_range returns.
 */
#include "support/test_server/byte_range.h"

#include <algorithm>
#include <string_view>

namespace zolvik::test {

namespace {

// At most 18 digits, so the value always fits in 64 bits and stoull cannot throw. Signs, spaces or
// an empty text give nullopt, and callers treat that as a header to ignore.
std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return std::stoull(std::string(text));
}

}  // namespace

RangeRequest read_range(const std::optional<std::string>& header, std::uint64_t size) {
    RangeRequest whole;
    if (!header) return whole;
    std::string_view spec = *header;
    if (!spec.starts_with("bytes=")) return whole;
    spec.remove_prefix(6);
    if (spec.find(',') != std::string_view::npos) return whole;
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return whole;
    auto first_text = spec.substr(0, dash), last_text = spec.substr(dash + 1);

    RangeRequest unsatisfiable{RangeRequest::Kind::Unsatisfiable};
    if (first_text.empty()) {
        auto suffix = decimal(last_text);
        if (!suffix) return whole;
        // A zero suffix or an empty body can name no byte, so the reply is 416 and not the whole
        // body.
        if (*suffix == 0 || size == 0) return unsatisfiable;
        // Suffix example with size 100: "bytes=-30" gives 70..99, and "bytes=-500" is clamped by
        // min to 0..99.
        return {RangeRequest::Kind::Part, size - std::min(*suffix, size), size - 1};
    }
    auto first = decimal(first_text);
    if (!first) return whole;
    std::optional<std::uint64_t> last;
    if (!last_text.empty()) {
        last = decimal(last_text);
        if (!last || *last < *first) return whole;
    }
    // Example with size 100: "bytes=100-" is unsatisfiable and "bytes=90-200" is cut to 90..99. An
    // empty body always lands here, because any first is at least 0.
    if (*first >= size) return unsatisfiable;
    return {RangeRequest::Kind::Part, *first, std::min(last.value_or(size - 1), size - 1)};
}

Response ranged_response(const std::string& body, const std::string& content_type, const std::optional<std::string>& header) {
    auto range = read_range(header, body.size());
    switch (range.kind) {
        case RangeRequest::Kind::Whole: {
            auto answer = Response::text(body, 200, content_type);
            answer.headers.emplace_back("accept-ranges", "bytes");
            return answer;
        }
        case RangeRequest::Kind::Unsatisfiable: {
            auto answer = Response::empty(416);
            answer.headers.emplace_back("content-range", "bytes */" + std::to_string(body.size()));
            return answer;
        }
        case RangeRequest::Kind::Part: break;
    }
    // A Part always has first <= last < size, so the slice holds at least one byte and stays
    // inside the body.
    auto answer = Response::text(body.substr(range.first, range.last - range.first + 1), 206, content_type);
    answer.headers.emplace_back("accept-ranges", "bytes");
    answer.headers.emplace_back("content-range", "bytes " + std::to_string(range.first) + "-" +
                                                     std::to_string(range.last) + "/" + std::to_string(body.size()));
    return answer;
}

}  // namespace zolvik::test

/*
 * Hides header values in curl's debug output before it is logged. log_curl_debug splits each text
 * or header chunk into lines, drops a trailing CR, and passes each line through
 * mask_sensitive_headers. The masking folds the line and every sensitive name to lower case. It
 * then cuts the line at the earliest point where any sensitive header's value begins.
 */
#include "server/curl_debug_log.h"

#include <algorithm>
#include <cctype>

#include <boost/algorithm/string/case_conv.hpp>

#include "runtime/log.h"
#include "server/log_targets.h"

namespace zolvik {

namespace {

bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Where the value of header `name` starts in `line` (just after its colon), or npos.
std::size_t value_start(const std::string& line, const std::string& name) {
    // An empty name would match at every position, so it never masks anything.
    if (name.empty()) return std::string::npos;
    for (auto at = line.find(name); at != std::string::npos; at = line.find(name, at + 1)) {
        // A name character just before the match means it is the tail of a longer name, such as
        // "x-authorization" for "authorization", so the search moves on.
        if (at > 0 && is_name_char(line[at - 1])) continue;
        auto after = at + name.size();
        while (after < line.size() && (line[after] == ' ' || line[after] == '\t')) ++after;
        if (after < line.size() && line[after] == ':') return after + 1;
    }
    return std::string::npos;
}

}  // namespace

std::string mask_sensitive_headers(std::string_view line, const std::vector<std::string>& sensitive) {
    auto folded = boost::algorithm::to_lower_copy(std::string(line));
    auto cut = std::string::npos;
    // Taking the minimum hides everything from the first sensitive value onward. In
    // "[authorization: x, cookie: y]" both values go, although only the first colon is the cut.
    for (const auto& name : sensitive) cut = std::min(cut, value_start(folded, boost::algorithm::to_lower_copy(name)));
    if (cut == std::string::npos) return std::string(line);
    return std::string(line.substr(0, cut)) + " [sensitive]";
}

int log_curl_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    const char* prefix = nullptr;
    switch (type) {
        case CURLINFO_TEXT: prefix = "curl: "; break;
        case CURLINFO_HEADER_OUT: prefix = "curl: > "; break;
        case CURLINFO_HEADER_IN: prefix = "curl: < "; break;
        default: return 0;
    }
    const auto& sensitive = *static_cast<const std::vector<std::string>*>(user);
    auto logger = log::target(kHttpLogTarget);
    std::string_view text(data, size);
    while (!text.empty()) {
        // A last line without '\n' takes the rest of the chunk, and the clamped remove_prefix then
        // empties text so the loop ends.
        auto end = std::min(text.find('\n'), text.size());
        auto line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) logger->trace("{}{}", prefix, mask_sensitive_headers(line, sensitive));
    }
    return 0;
}

}  // namespace zolvik

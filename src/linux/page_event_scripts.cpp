#include "linux/page_event_scripts.h"

#include <fmt/format.h>

#include "runtime/json.h"

namespace zolvik::platform {

namespace {

struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the closing quote
    std::size_t size() const { return end - begin; }
};

// The longest string literal in a JSON text, quotes included; empty when there is none.
Span longest_literal(const std::string& json) {
    Span longest;
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] != '"') continue;
        std::size_t j = i + 1;
        while (j < json.size() && json[j] != '"') j += json[j] == '\\' ? 2 : 1;
        if (j >= json.size()) break;
        if (j + 1 - i > longest.size()) longest = {i, j + 1};
        i = j;
    }
    return longest;
}

}  // namespace

std::string PageEventScripts::script(std::string_view event, const std::string& payload_json) {
    const std::string name = Json(std::string(event)).dump();
    const std::string payload = payload_json.empty() ? "null" : payload_json;
    const Span text = longest_literal(payload);
    if (text.size() < kKeptTextMin) {
        if (auto it = kept_.find(event); it != kept_.end()) kept_.erase(it);
        return fmt::format("window.__zolvik_event&&window.__zolvik_event({},{});", name, payload);
    }

    const std::string_view literal(payload.data() + text.begin, text.size());
    const std::string before = payload.substr(0, text.begin);
    const std::string after = payload.substr(text.end);
    auto kept = kept_.find(event);
    if (kept != kept_.end() && kept->second == literal) {
        // A page loaded again since has no copy: that event is left out, as a page still loading misses
        // events, and the next one after the shell hears of the load carries the text again.
        return fmt::format(
            "(function(k){{if(k&&k[{0}]!==undefined&&window.__zolvik_event)window.__zolvik_event({0},{1}k[{0}]{2});}})"
            "(window.__zolvik_kept);",
            name, before, after);
    }
    kept_.insert_or_assign(std::string(event), std::string(literal));
    // The copy is kept even when no listener is ready yet, so that the next event can use it.
    return fmt::format(
        "(function(p){{window.__zolvik_event&&window.__zolvik_event({0},p);}})"
        "({1}((window.__zolvik_kept=window.__zolvik_kept||{{}})[{0}]={2}){3});",
        name, before, literal, after);
}

}  // namespace zolvik::platform

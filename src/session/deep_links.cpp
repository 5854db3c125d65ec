/*
 * Accepts zolvik record links from a JSON event payload or a second instance's command-line
 * arguments, and starts handling the first valid one. check_record_link decides byte by byte
 * whether a link is a record request with a well-formed id. dispatch_deep_links logs each rejected
 * link by reason and byte count only, acts on the first accepted link and warns about any further
 * ones.
 */
#include "session/deep_links.h"

#include <boost/url/parse.hpp>

#include "state/controller.h"
#include "runtime/json.h"
#include "runtime/log.h"
#include "server/log_targets.h"
#include "session/record_link.h"

namespace zolvik {
namespace {

constexpr std::string_view kScheme = "zolvik";
constexpr std::string_view kRecordPrefix = "://record?request=";
// The 6-byte scheme plus the 18-byte record prefix.
constexpr std::size_t kPrefixEnd = 24;
// The 24-byte prefix end plus a 12-character request id.
constexpr std::size_t kLinkLength = 36;

auto lib_log() { return log::target(kLibTarget); }

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// True for a UTF-8 continuation byte (10xxxxxx); used to reject a match that would end in the
// middle of a multi-byte character.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool in_id_alphabet(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::variant<AcceptedLink, IgnoredLink> check_record_link(std::string_view link) {
    constexpr std::string_view kNotZolvik = "not a zolvik link";
    constexpr std::string_view kNotRecord = "not a record link";
    constexpr std::string_view kBadCharacter = "request id has a character it may not";
    constexpr std::string_view kWrongLength = "request id is the wrong length";

    auto n = link.size();
    // If byte 6 is a continuation byte, the first six bytes end mid-character, so the scheme
    // cannot match there.
    if (n < kScheme.size() || (n > kScheme.size() && is_continuation(link[kScheme.size()]))) {
        return IgnoredLink{kNotZolvik};
    }
    if (!equal_folded(link.substr(0, kScheme.size()), kScheme)) return IgnoredLink{kNotZolvik};
    if (n == kScheme.size()) return IgnoredLink{kNotZolvik};
    if (n >= kPrefixEnd && link.substr(kScheme.size(), kRecordPrefix.size()) == kRecordPrefix) {
        auto id = link.substr(kPrefixEnd);
        // Characters are checked before the length, so an overlong id with a bad character reports
        // the character.
        for (char c : id) {
            if (!in_id_alphabet(c)) return IgnoredLink{kBadCharacter};
        }
        if (n != kLinkLength) return IgnoredLink{kWrongLength};
        return AcceptedLink{std::string(id)};
    }
    // Example: "zolvik:open" is not a record link, while "zolvikx" is not a zolvik link.
    return IgnoredLink{link[kScheme.size()] == ':' ? kNotRecord : kNotZolvik};
}

void dispatch_deep_links(const AppHandle& app, const std::vector<std::string>& links) {
    bool accepted = false;
    for (const auto& link : links) {
        auto checked = check_record_link(link);
        if (auto* ignored = std::get_if<IgnoredLink>(&checked)) {
            lib_log()->warn("[zolvik/link] ignored a link: {} ({} bytes)", ignored->reason, link.size());
            continue;
        }
        if (accepted) {
            lib_log()->warn("[zolvik/link] more than one link at once; acting on the first");
            continue;
        }
        // Set before the controller check, so when the app is not ready, later links are still
        // refused as extras.
        accepted = true;
        auto ctl = app->controller();
        if (!ctl) {
            lib_log()->warn("[zolvik/link] a link arrived before the app was ready; ignored");
            continue;
        }
        spawn(kLinkTarget,
              handle_record_link(std::move(ctl), std::get<AcceptedLink>(std::move(checked)).request_id));
    }
}

void on_deep_link_event(const AppHandle& app, std::string_view payload) {
    auto parsed = parse_strict(payload);
    if (!parsed || !parsed.value().is_array()) return;
    std::vector<std::string> links;
    for (const auto& element : parsed.value()) {
        // Any non-string or unparseable element drops the whole batch, not just that element.
        if (!element.is_string()) return;
        const auto& text = element.get_ref<const std::string&>();
        auto url = boost::urls::parse_uri(text);
        if (!url) return;
        links.emplace_back(url->buffer());
    }
    dispatch_deep_links(app, links);
}

std::size_t find_deep_link_arg(std::span<const std::string> args, std::size_t from) {
    constexpr std::string_view kPrefix = "zolvik:";
    for (std::size_t i = from; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg.size() < kPrefix.size()) continue;
        if (arg.size() > kPrefix.size() && is_continuation(arg[kPrefix.size()])) continue;
        if (equal_folded(arg.substr(0, kPrefix.size()), kPrefix)) return i;
    }
    return args.size();
}

std::vector<std::string> deep_link_arguments(std::span<const std::string> args) {
    std::vector<std::string> links;
    // Each search resumes after the last match, collecting every argument that starts with
    // "zolvik:", in order.
    for (auto i = find_deep_link_arg(args, 0); i < args.size(); i = find_deep_link_arg(args, i + 1)) {
        links.push_back(args[i]);
    }
    return links;
}

void on_second_instance(const AppHandle& app, std::span<const std::string> args, const std::filesystem::path&) {
    dispatch_deep_links(app, deep_link_arguments(args));
}

}  // namespace zolvik

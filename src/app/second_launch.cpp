/*
 * Picks the deep-link arguments out of a launch's command line. An argument counts when its first
 * bytes match the link prefix, with only ASCII letters folded to lower case, and the matches keep
 * their launch order.
 */
#include "app/second_launch.h"

namespace zolvik {
namespace {

constexpr std::string_view kLinkStart = "zolvik:";

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_deep_link_argument(std::string_view argument) {
    // An argument that is exactly the prefix, in any case, still counts as a link.
    if (argument.size() < kLinkStart.size()) return false;
    // A cut in the middle of a character is not a link start.
    if (argument.size() > kLinkStart.size() && (static_cast<unsigned char>(argument[kLinkStart.size()]) & 0xC0) == 0x80)
        return false;
    for (std::size_t i = 0; i < kLinkStart.size(); ++i) {
        if (fold(argument[i]) != fold(kLinkStart[i])) return false;
    }
    return true;
}

std::vector<std::string> deep_link_arguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> links;
    for (const auto& argument : arguments) {
        if (is_deep_link_argument(argument)) links.emplace_back(argument);
    }
    return links;
}

}  // namespace zolvik

#include "app/app_config.h"

#include "app/page_policy.h"

#include <algorithm>
#include <utility>

namespace zolvik {

std::string content_security_policy(std::span<const std::string_view> script_hashes) {
    std::string policy;
    for (auto directive : kPagePolicy) {
        if (!policy.empty()) policy += "; ";
        policy += directive;
        if (!directive.starts_with("script-src ")) continue;
        for (auto hash : script_hashes) {
            policy += ' ';
            policy += hash;
        }
    }
    return policy;
}

std::span<const ShellGrant> shell_command_grants() {
    // Reading the version and building menus belong to the popover; every page may drag its window; the
    // island hands its window the dot and bars to draw.
    static constexpr ShellGrant kGrants[] = {
        {"shell:app_version", "popover"},       {"shell:menu_popup", "popover"},
        {"shell:draw_motion", "island"},
        {"shell:start_dragging", "island"},     {"shell:start_dragging", "onboarding"},
        {"shell:start_dragging", "popover"},
    };
    return kGrants;
}

bool shell_command_allowed(std::string_view command, std::string_view label) {
    auto grants = shell_command_grants();
    return std::find(grants.begin(), grants.end(), ShellGrant{command, label}) != grants.end();
}

}  // namespace zolvik

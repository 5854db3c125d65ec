/*
 * Checks the app's content security policy text, which shell commands each window label may call,
 * and the content type chosen for a served path.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "app/app_config.h"
#include "app/embedded_assets.h"

namespace zolvik {
namespace {

// The hashes are appended to script-src in the order given. With none, script-src is just 'self'
// and is followed directly by connect-src. The test also pins the embedded version string.
TEST(AppConfig, PolicyHasFiveDirectivesAndTheScriptHashes) {
    std::vector<std::string_view> hashes = {"'sha256-AAAA'", "'sha256-BBBB'"};
    EXPECT_EQ(content_security_policy(hashes),
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
              "script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; connect-src 'none'");
    EXPECT_NE(content_security_policy({}).find("script-src 'self'; connect-src"), std::string::npos);
    EXPECT_EQ(std::string(kAppVersion), "0.1.4");
}

// In the table, app_version and menu_popup are allowed only for the popover. start_dragging is
// allowed for the island, onboarding and popover, and draw_motion only for the island. An unknown
// command or an empty label is refused.
TEST(AppConfig, OnlyThePopoverReadsTheVersionOrBuildsMenusAndOnlyTheIslandHandsOverMotion) {
    const struct {
        const char* command;
        const char* label;
        bool allowed;
    } cases[] = {
        {"shell:app_version", "popover", true},     {"shell:app_version", "island", false},
        {"shell:app_version", "onboarding", false}, {"shell:menu_popup", "popover", true},
        {"shell:menu_popup", "island", false},      {"shell:menu_popup", "onboarding", false},
        {"shell:start_dragging", "island", true},   {"shell:start_dragging", "onboarding", true},
        {"shell:start_dragging", "popover", true},  {"shell:start_dragging", "other", false},
        {"shell:draw_motion", "island", true},      {"shell:draw_motion", "popover", false},
        {"shell:eval", "popover", false},           {"shell:app_version", "", false},
    };
    // The message names both the command and the label, so a failing row can be found in the
    // table.
    for (const auto& c : cases) EXPECT_EQ(shell_command_allowed(c.command, c.label), c.allowed) << c.command << " " << c.label;
}

// The type follows only the extension, and a path without one gets application/octet-stream.
TEST(AppConfig, ContentTypesFollowTheExtension) {
    const struct {
        const char* path;
        const char* type;
    } cases[] = {
        {"/popover.html", "text/html; charset=utf-8"},
        {"/assets/island-ji5RsglG.css", "text/css; charset=utf-8"},
        {"/assets/Mark-CAW10b7q.js", "text/javascript; charset=utf-8"},
        {"/mark.svg", "image/svg+xml"},
        {"/noextension", "application/octet-stream"},
        {"/.js", "text/javascript; charset=utf-8"},
    };
    // "/.js" expects the script type, so a name made only of the extension still matches.
    for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace zolvik

#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zolvik {

//! The application's identity as the shell and the pages see it.
inline constexpr const char* kAppVersion = "0.1.4";
inline constexpr const char* kPackageName = "zolvik-desktop";
inline constexpr const char* kAppDescription = "Zolvik: a menu-bar screen recorder for the Zolvik service";
//! The scheme of record links.
inline constexpr const char* kDeepLinkScheme = "zolvik";

//! The content security policy sent with every page, from the directives the bridge contract states (the
//! page tests serve the pages under the same): scripts and styles only from the pages' own origin (plus
//! inline styles and the given script hashes, added to script-src), images also from data addresses, and
//! no network connection at all (the native bridge is a message channel, not a connection).
std::string content_security_policy(std::span<const std::string_view> script_hashes);

//! The shell's own page services: "shell:app_version", "shell:menu_popup", "shell:start_dragging",
//! "shell:draw_motion".
//! True when the window labelled `label` may use `command`; unknown services are refused everywhere.
bool shell_command_allowed(std::string_view command, std::string_view label);

//! A shell service and the label of a window that may use it.
using ShellGrant = std::pair<std::string_view, std::string_view>;
//! Every grant `shell_command_allowed` answers from.
std::span<const ShellGrant> shell_command_grants();

}  // namespace zolvik

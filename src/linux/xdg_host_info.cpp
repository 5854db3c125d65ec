/*
 * Answers host questions for XDG desktops: the computer's name, from PRETTY_HOSTNAME in
 * /etc/machine-info or else GLib's host name, and the user's config and data directories from
 * GLib, each nothing when empty.
 */
#include "linux/xdg_host_info.h"

#include <glib.h>

#include <fstream>

namespace zolvik::platform {

std::optional<std::string> XdgHostInfo::computer_name() {
    std::ifstream info("/etc/machine-info");
    std::string line;
    while (std::getline(info, line)) {
        if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
        // 16 is the length of "PRETTY_HOSTNAME=".
        auto value = line.substr(16);
        // Strips one pair of matching quotes, so "My PC" becomes My PC, while a lone or mismatched
        // quote stays.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // An empty value lets later lines, then the host name, answer.
        if (!value.empty()) return value;
    }
    const char* host = g_get_host_name();
    if (host && *host) return std::string(host);
    return std::nullopt;
}

std::optional<std::filesystem::path> XdgHostInfo::config_home() {
    const char* dir = g_get_user_config_dir();
    if (!dir || !*dir) return std::nullopt;
    return std::filesystem::path(dir);
}

std::optional<std::filesystem::path> XdgHostInfo::data_home() {
    const char* dir = g_get_user_data_dir();
    if (!dir || !*dir) return std::nullopt;
    return std::filesystem::path(dir);
}

}  // namespace zolvik::platform

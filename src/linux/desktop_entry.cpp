#include "linux/desktop_entry.h"

namespace zolvik::platform {

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

Result<std::string> desktop_exec_argument(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return make_error("a desktop entry cannot hold this path");
        // Inside the quotes, the four characters a launcher's shell-like parser would act on.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // The value is read as a string first, which takes one level of backslashes, and field codes
    // after that.
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

Result<std::string> autostart_entry(const std::filesystem::path& program) {
    auto exec = desktop_exec_argument(program.string());
    if (!exec) return std::move(exec).take_error();
    return "[Desktop Entry]\nType=Application\nName=Zolvik\nExec=" + exec.value() +
           "\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
}

bool desktop_entry_hidden(std::string_view entry) {
    bool in_group = false;
    bool hidden = false;
    while (!entry.empty()) {
        auto end = entry.find('\n');
        auto line = trim(entry.substr(0, end));
        entry.remove_prefix(end == std::string_view::npos ? entry.size() : end + 1);
        if (line.starts_with('[')) {
            in_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_group || line.starts_with('#')) continue;
        auto equals = line.find('=');
        if (equals == std::string_view::npos || trim(line.substr(0, equals)) != "Hidden") continue;
        // A later line of the same key wins, as key files read it.
        auto value = trim(line.substr(equals + 1));
        hidden = value == "true" || value == "1";
    }
    return hidden;
}

}  // namespace zolvik::platform

/*
 * Installs a fake web browser into a private HOME and reads back what it did. install writes a
 * shell script, an empty log, a desktop entry that runs the script with the log path and the link,
 * and a mimeapps.list that makes this entry the default for http and https. The script appends
 * "kind address" lines to the log; lines splits each line into its two parts, and visited and
 * opened keep only some kinds.
 */
#include "support/stand_in_browser.h"

#include <fstream>

namespace zolvik::test {

namespace {

// The same name serves as the entry's file name and as the handler named in mimeapps.list, which
// refers to entries by file name.
constexpr const char* kEntryName = "zolvik-stand-in-browser.desktop";

// Only "http://127.0.0.1:PORT" followed by nothing, a path or a query is ever fetched: the port must be
// all digits and end the authority, so no user part or other host can slip in.
constexpr const char* kScript = R"(#!/bin/sh
log="$1"
url="$2"
printf 'open %s\n' "$url" >> "$log"
hops=0
while [ -n "$url" ]; do
    rest=${url#http://127.0.0.1:}
    port=${rest%%[!0-9]*}
    after=${rest#"$port"}
    allowed=no
    if [ "$rest" != "$url" ] && [ -n "$port" ]; then
        case "$after" in
            '' | /* | \?*) allowed=yes ;;
        esac
    fi
    if [ "$allowed" != yes ]; then
        printf 'refused %s\n' "$url" >> "$log"
        exit 0
    fi
    next=$(curl --silent --proto =http --noproxy '*' --max-time 10 --output /dev/null \
        --write-out '%{redirect_url}' "$url") || {
        printf 'failed %s\n' "$url" >> "$log"
        exit 0
    }
    hops=$((hops + 1))
    [ -z "$next" ] && break
    [ "$hops" -ge 5 ] && break
    printf 'redirect %s\n' "$next" >> "$log"
    url="$next"
done
printf 'done %s\n' "$url" >> "$log"
)";

// Missing parent folders are created first, and existing files are truncated, so installing twice
// starts again with an empty log.
Result<void> write_file(const std::filesystem::path& path, const std::string& text) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    std::ofstream out(path, std::ios::trunc);
    out << text;
    out.close();
    if (!out) return make_error("could not write " + path.string());
    return ok();
}

}  // namespace

Result<StandInBrowser> StandInBrowser::install(const std::filesystem::path& home) {
    const auto folder = home / "stand-in-browser";
    const auto script = folder / "browser.sh";
    const auto log = folder / "visited.log";
    if (auto written = write_file(script, kScript); !written) return make_error(written.error());
    // The log is created empty up front, so lines() finds a file with no entries before the
    // browser has ever run.
    if (auto written = write_file(log, ""); !written) return make_error(written.error());

    // The private HOME holds no spaces or quotes (a temporary folder), so the paths go into Exec as they are.
    std::string entry = "[Desktop Entry]\nType=Application\nName=Stand-in browser\nNoDisplay=true\n";
    // The desktop replaces %u with the one link being opened, so the script sees the log path as
    // $1 and the link as $2.
    entry.append("Exec=/bin/sh ").append(script.string()).append(" ").append(log.string()).append(" %u\n");
    entry.append("MimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    if (auto written = write_file(home / ".local/share/applications" / kEntryName, entry); !written)
        return make_error(written.error());
    std::string defaults = "[Default Applications]\n";
    for (const char* scheme : {"http", "https"})
        defaults.append("x-scheme-handler/").append(scheme).append("=").append(kEntryName).append("\n");
    if (auto written = write_file(home / ".config/mimeapps.list", defaults); !written) return make_error(written.error());
    return StandInBrowser(log);
}

// Lines without a space are skipped; everything after the first space, spaces included, is taken
// as the address.
std::vector<std::pair<std::string, std::string>> StandInBrowser::lines() const {
    std::ifstream in(log_);
    std::vector<std::pair<std::string, std::string>> out;
    for (std::string line; std::getline(in, line);) {
        auto space = line.find(' ');
        if (space == std::string::npos) continue;
        out.emplace_back(line.substr(0, space), line.substr(space + 1));
    }
    return out;
}

// Lines of kind "refused", "failed" and "done" are left out, so an address the script refused
// still appears here through its "open" line.
std::vector<std::string> StandInBrowser::visited() const {
    std::vector<std::string> out;
    for (auto& [kind, url] : lines())
        if (kind == "open" || kind == "redirect") out.push_back(url);
    return out;
}

std::vector<std::string> StandInBrowser::opened() const {
    std::vector<std::string> out;
    for (auto& [kind, url] : lines())
        if (kind == "open") out.push_back(url);
    return out;
}

}  // namespace zolvik::test

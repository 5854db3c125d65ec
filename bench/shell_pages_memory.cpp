// Proportional memory (PSS) of the shell with the popover and the island open, as during a recording:
// this process plus every process it started (WebKit's), walked recursively. Run under a display:
//   xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- build/bench/bench_shell_pages_memory
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_config.h"
#include "app/commands.h"
#include "state/controller.h"
#include "app/embedded_assets.h"
#include "app/popover.h"
#include "app/setup.h"
#include "linux/embedded_pages.h"
#include "linux/gtk_shell.h"
#include "linux/xdg_host_info.h"
#include "app/app_shell_windows.h"

namespace {

// Scans the whitespace-separated tokens of smaps_rollup and returns the number after "Pss:", in
// kB. Every other line is skipped up to its newline, within 4096 characters. An unreadable file or
// a missing Pss line gives 0, so a process that has exited adds nothing to the total.
long pss_kb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "Pss:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 12, '\n');
    }
    return 0;
}

// The command name in parentheses may itself contain spaces or ')', so the last ')' marks its end.
// The state field and then the parent pid follow ") ". For example, "812 (Web Content) S 790 ..."
// gives 790. An unreadable file gives -1.
int parent_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    int ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

std::string name_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Walks the process tree breadth first: `family` grows while it is read, which is why the loop
// uses an index, since push_back would invalidate iterators. Each entry rescans all of /proc for
// its children, so grandchildren are found too.
void report(const char* label) {
    std::vector<int> family = {getpid()};
    for (std::size_t i = 0; i < family.size(); ++i) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            auto name = entry.path().filename().string();
            // Skips the non-numeric entries of /proc, such as "self".
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            int pid = std::stoi(name);
            if (parent_of(pid) == family[i]) family.push_back(pid);
        }
    }
    long total = 0;
    std::string parts;
    for (int pid : family) {
        long kb = pss_kb(pid);
        total += kb;
        parts += " " + name_of(pid) + "=" + std::to_string(kb / 1024) + "MB";
    }
    // Megabytes come from integer division of kB by 1024, so each figure is rounded down; "self"
    // is read again here rather than taken from the first sum.
    std::printf("%-26s self %4ld MB   with children %4ld MB  (%s )\n", label, pss_kb(getpid()) / 1024, total / 1024,
                parts.c_str());
}

// Drains every pending GLib event without blocking, then sleeps 10 ms, so the loop always returns
// by the deadline even while events keep arriving.
void pump_for(std::chrono::milliseconds duration) {
    auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zolvik;
    // The last argument 0 keeps any GDK_GL value that the caller has already set.
    setenv("GDK_GL", "disable", 0);
    if (!gtk_init_check(&argc, &argv)) return 1;
    platform::GtkShell shell(platform::embedded_shell_options());
    platform::XdgHostInfo host;
    auto app = std::make_shared<App>();
    app->shell = &shell;
    app->windows = &app_shell_windows();
    app->host = &host;
    app->default_server = "https://zolvik.example";
    shell.set_command_handler(
        [&](std::string_view, std::string_view name, const Json& args) { return dispatch_command(app, name, args); });
    // If set-up fails, the benchmark exits with status 1 before any measurement is taken.
    if (!setup(app, std::string("http://127.0.0.1:9"))) return 1;
    pump_for(std::chrono::seconds(3));
    report("idle in the tray");

    show_popover(app, platform::ShellRect{{1800, 0, 24, 24}, false});
    pump_for(std::chrono::seconds(4));
    report("popover open");

    // Publishes the Recording phase directly into the controller's snapshot instead of going
    // through the start_recording command.
    app->controller()->publish([](Snapshot& s) { s.phase = static_cast<std::uint8_t>(Phase::Recording); });
    pump_for(std::chrono::seconds(4));
    report("popover and island open");

    // The island is left open, so the last sample shows what remains once the popover is hidden.
    hide_popover(app);
    pump_for(std::chrono::seconds(2));
    report("island only (popover hidden)");
    return 0;
}

// Whole-program benchmark: the real program records a busy 1920x1080 screen while the local test server
// reads every segment upload and never answers (as a server that hangs does). Every ten seconds it prints
// the program's anonymous memory (RssAnon) and how many uploads reached the server; segments that wait
// for their turn to be posted must not pile up in memory.
//
//   bench_upload_outage_memory [--seconds N] [--program PATH]
//     N seconds of recording (default 120); PATH runs another build of the program (default: this one)

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "bench_arguments.h"
#include "support/app_on_desktop.h"
#include "support/screen_painter.h"

namespace {

using namespace zolvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSetUpDone = "[zolvik/update] not checking for updates";
constexpr const char* kOnboardingTitle = "Welcome to Zolvik";
constexpr const char* kChunksRoute = "POST /api/zolviks/{id}/video-chunks";
constexpr auto kNeverAnswered = std::chrono::hours(24);
constexpr auto kSampleEvery = 10s;

std::optional<long> anonymous_kb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
    return std::nullopt;
}

int run(std::chrono::seconds length, const std::string& program) {
    auto started = test::AppOnDesktop::start(440);
    if (!started) {
        std::fprintf(stderr, "no desktop: %s\n", started.error().c_str());
        return 1;
    }
    auto& env = **started;
    if (!program.empty()) env.set_program(program);
    if (!env.store_device_token("zvd_bench_outage_token_01").ok()) return 1;
    auto* app = env.launch({}, "app.log");
    if (!app || !test::wait_for([&] { return env.output("app.log").find(kSetUpDone) != std::string::npos; }, 60s)) {
        std::fprintf(stderr, "the program did not finish its set-up\n%s", env.output("app.log").c_str());
        return 1;
    }
    if (test::wait_for([&] { return env.window(kOnboardingTitle).has_value(); }, 10s)) {
        env.desktop().request_close(env.window(kOnboardingTitle)->id);
        test::wait_for([&] { return !env.window(kOnboardingTitle).has_value(); }, 10s);
    }

    auto painter = test::ScreenPainter::start(env.desktop().display(), test::ScreenPainter::Mode::WholeScreen, 30);
    if (!painter) return 1;
    env.server().set_fault(kChunksRoute, test::Fault::delayed(kNeverAnswered));
    env.press_record_shortcut();
    if (!test::wait_for([&] { return !env.recording_ids().empty(); }, 30s)) {
        std::fprintf(stderr, "no recording was made\n%s", env.output("app.log").c_str());
        return 1;
    }
    const auto began = Clock::now();
    std::printf("seconds  RssAnon(MB)  uploads received\n");
    for (auto at = kSampleEvery; at <= length; at += kSampleEvery) {
        std::this_thread::sleep_until(began + at);
        auto anon = anonymous_kb(app->pid());
        if (!anon) {
            std::fprintf(stderr, "the program is gone\n%s", env.output("app.log").c_str());
            return 1;
        }
        std::printf("%7lld  %11.1f  %zu\n", static_cast<long long>(at.count()), double(*anon) / 1024,
                    env.server().received(kChunksRoute).size());
        std::fflush(stdout);
    }
    (*painter)->stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto args = zolvik::bench::read_bench_arguments(argc, argv, 120);
    return run(args.length, args.program);
}

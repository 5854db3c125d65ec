// Whole-program benchmark: the real program records a busy 1920x1080 screen and then a still one on a
// private desktop (Xvfb, a tray host, a private D-Bus session with a keyring, a headless audio server
// whose microphone plays a tone, the local test server), and `ffmpeg -f x11grab` with libx264 superfast
// records the same two screens in the same run. For each screen it prints the CPU of the program's whole
// process tree (the program and every WebKit process under it, from /proc) split per process and per
// busiest thread, ffmpeg's CPU and the ratio; for the still screen also what the program posted (signals,
// frames, live pictures); and how late each segment was handed to the uploader and reached the server
// after its one-second boundary.
//
//   bench_app_recording [--seconds N] [--program PATH]
//     N seconds measured per screen (default 15); PATH runs another build of the program (default: this one)

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
constexpr auto kWarmUp = 3s;
constexpr const char* kSegmentsStart = "[zolvik/capture] segments are cut at whole seconds from now";
constexpr const char* kMediaSegmentHanded = "[zolvik/capture] segment 2: ";
constexpr double kSegmentDeadlineMs = 200;
// The capture target at debug level logs the writer's start and every segment handed on.
const std::map<std::string, std::string> kLogSegments{{"ZOLVIK_LOG", "info,zolvik_desktop_lib::mac::capture=debug"}};

struct TaskTime {
    std::string name;
    long long ticks = 0;
};

// Fields of /proc/.../stat after the command name (which may hold spaces and parentheses).
std::vector<std::string> stat_fields(const std::string& path, std::string* name) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return {};
    if (name) *name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;  // fields[0] is the state, [1] the parent, [11] utime, [12] stime
}

std::vector<int> numeric_entries(const std::string& folder) {
    std::vector<int> out;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return out;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') out.push_back(std::atoi(entry->d_name));
    closedir(dir);
    return out;
}

// The process and everything started under it, found through the parent field of every process.
std::vector<int> process_tree(int root) {
    std::multimap<int, int> children;
    for (int pid : numeric_entries("/proc")) {
        auto fields = stat_fields("/proc/" + std::to_string(pid) + "/stat", nullptr);
        if (fields.size() > 1) children.emplace(std::atoi(fields[1].c_str()), pid);
    }
    std::vector<int> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        auto [from, to] = children.equal_range(tree[i]);
        for (auto it = from; it != to; ++it) tree.push_back(it->second);
    }
    return tree;
}

struct Sample {
    std::map<int, TaskTime> processes;
    std::map<std::pair<int, int>, TaskTime> threads;  // (process, thread)
    Clock::time_point at;
};

Sample sample(int root) {
    Sample s;
    s.at = Clock::now();
    for (int pid : process_tree(root)) {
        const std::string base = "/proc/" + std::to_string(pid);
        TaskTime process;
        auto fields = stat_fields(base + "/stat", &process.name);
        if (fields.size() < 13) continue;
        process.ticks = std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str());
        s.processes[pid] = process;
        for (int tid : numeric_entries(base + "/task")) {
            TaskTime thread;
            auto t = stat_fields(base + "/task/" + std::to_string(tid) + "/stat", &thread.name);
            if (t.size() < 13) continue;
            thread.ticks = std::atoll(t[11].c_str()) + std::atoll(t[12].c_str());
            s.threads[{pid, tid}] = thread;
        }
    }
    return s;
}

struct TreeCpu {
    double total = 0;                                      // cores in use
    std::vector<std::pair<std::string, double>> processes;  // busiest first
    std::vector<std::pair<std::string, double>> threads;
};

TreeCpu cpu_between(const Sample& a, const Sample& b) {
    static const double ticks_per_second = double(sysconf(_SC_CLK_TCK));
    const double seconds = std::chrono::duration<double>(b.at - a.at).count();
    auto cores = [&](long long ticks) { return double(ticks) / ticks_per_second / seconds; };
    TreeCpu out;
    for (const auto& [pid, now] : b.processes) {
        auto before = a.processes.find(pid);
        const double used = cores(now.ticks - (before == a.processes.end() ? 0 : before->second.ticks));
        out.total += used;
        out.processes.emplace_back(now.name + "[" + std::to_string(pid) + "]", used);
    }
    for (const auto& [key, now] : b.threads) {
        auto before = a.threads.find(key);
        const double used = cores(now.ticks - (before == a.threads.end() ? 0 : before->second.ticks));
        out.threads.emplace_back(b.processes.at(key.first).name + "/" + now.name + "[" + std::to_string(key.second) + "]",
                                 used);
    }
    auto busiest = [](const auto& x, const auto& y) { return x.second > y.second; };
    std::sort(out.processes.begin(), out.processes.end(), busiest);
    std::sort(out.threads.begin(), out.threads.end(), busiest);
    return out;
}

TreeCpu measure(int root, std::chrono::seconds length) {
    const auto start = sample(root);
    std::this_thread::sleep_for(length);
    return cpu_between(start, sample(root));
}

void print_tree(const char* label, const TreeCpu& cpu) {
    std::printf("  %-28s %.3f cores\n", label, cpu.total);
    for (const auto& [name, used] : cpu.processes) std::printf("      process %-32s %.3f\n", name.c_str(), used);
    int shown = 0;
    for (const auto& [name, used] : cpu.threads) {
        if (used < 0.005 || ++shown > 12) break;
        std::printf("      thread  %-32s %.3f\n", name.c_str(), used);
    }
}

// The ffmpeg command the program is compared with, on the same display. Its pixel format is named: left
// to itself ffmpeg turns the grab into 4:4:4, twice the picture the program encodes (4:2:0).
double ffmpeg_cpu(test::AppOnDesktop& env, std::chrono::seconds length, const char* pixel_format = "yuv420p") {
    auto environment = env.desktop().environment();
    auto ffmpeg = test::ChildProcess::start(
        {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate", "30", "-video_size", "1920x1080",
         "-i", env.desktop().display(), "-c:v", "libx264", "-preset", "superfast", "-pix_fmt", pixel_format, "-g",
         "30", "-bf", "0", "-b:v", "2.5M", "-f", "mp4", "-y", "/dev/null"},
        environment, env.desktop().home() / "ffmpeg.log");
    if (!ffmpeg) return -1;
    std::this_thread::sleep_for(kWarmUp);
    const double used = measure(ffmpeg->pid(), length).total;
    ::kill(ffmpeg->pid(), SIGINT);
    ffmpeg->wait(5s);
    return used;
}

std::size_t live_pictures(test::AppOnDesktop& env, const std::string& id) {
    std::size_t count = 0;
    for (const auto& connection : env.relay().connections()) {
        if (!connection.target.starts_with("/api/zolviks/" + id + "/audio")) continue;
        count += test::relay_pictures(connection);
    }
    return count;
}

// Segment n (n >= 1) ends n seconds after the writer's start, which the program logs at debug level;
// the program's log also shows when each segment was handed to the uploader, and the local server
// when its upload arrived. The last segment is cut short by the stop and left out.
struct Lateness {
    std::vector<double> handed_ms;
    std::vector<double> arrived_ms;
};

// "[2026-12-14T20:01:02.345Z level target] message": the line's time stamp on the system clock.
std::optional<std::chrono::system_clock::time_point> log_time(const std::string& line) {
    std::tm parts{};
    int millis = 0;
    if (std::sscanf(line.c_str(), "[%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7)
        return std::nullopt;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return std::chrono::system_clock::from_time_t(timegm(&parts)) + std::chrono::milliseconds(millis);
}

Result<Lateness> segment_lateness(const std::string& log, std::vector<test::Request> chunks) {
    // The server's arrival times are on this process's steady clock, the log's on the system clock.
    const auto steady_now = Clock::now();
    const auto system_now = std::chrono::system_clock::now();
    auto on_steady = [&](std::chrono::system_clock::time_point at) {
        return steady_now + std::chrono::duration_cast<Clock::duration>(at - system_now);
    };
    std::optional<Clock::time_point> start;
    std::vector<Clock::time_point> handed;  // media segments, in order
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto at = log_time(line);
        if (!at) continue;
        if (line.find(kSegmentsStart) != std::string::npos) start = on_steady(*at);
        if (line.find(kMediaSegmentHanded) != std::string::npos) handed.push_back(on_steady(*at));
    }
    if (!start) return make_error("the program's log does not show the writer's start");
    auto late_ms = [&](long seq, Clock::time_point at) {
        return std::chrono::duration<double, std::milli>(at - (*start + std::chrono::seconds(seq))).count();
    };
    Lateness out;
    for (std::size_t i = 0; i + 1 < handed.size(); ++i) out.handed_ms.push_back(late_ms(long(i) + 1, handed[i]));
    std::sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a.arrived < b.arrived; });
    long last_seq = 0;
    for (const auto& chunk : chunks) last_seq = std::max(last_seq, std::atol(chunk.query_value("seq").value_or("0").c_str()));
    for (const auto& chunk : chunks) {
        const long seq = std::atol(chunk.query_value("seq").value_or("0").c_str());
        if (seq >= 1 && seq < last_seq) out.arrived_ms.push_back(late_ms(seq, chunk.arrived));
    }
    return out;
}

void print_lateness(const char* what, std::vector<double> late_ms) {
    if (late_ms.empty()) {
        std::printf("segments %s: none\n", what);
        return;
    }
    std::sort(late_ms.begin(), late_ms.end());
    const auto over = std::count_if(late_ms.begin(), late_ms.end(), [](double ms) { return ms > kSegmentDeadlineMs; });
    std::printf("segments %-24s %zu, after their boundary by median %.0f ms, 90th percentile %.0f ms, max %.0f ms; "
                "%td later than %.0f ms\n",
                what, late_ms.size(), late_ms[late_ms.size() / 2], late_ms[late_ms.size() * 9 / 10], late_ms.back(),
                over, kSegmentDeadlineMs);
}

int run(std::chrono::seconds length, const std::string& program) {
    auto started = test::AppOnDesktop::start(440);
    if (!started) {
        std::fprintf(stderr, "no desktop: %s\n", started.error().c_str());
        return 1;
    }
    auto& env = **started;
    if (!program.empty()) env.set_program(program);
    if (!env.store_device_token("zvd_bench_recording_token_01").ok()) return 1;
    auto* app = env.launch({}, "app.log", kLogSegments);
    if (!app || !test::wait_for([&] { return env.output("app.log").find(kSetUpDone) != std::string::npos; }, 60s)) {
        std::fprintf(stderr, "the program did not finish its set-up\n%s", env.output("app.log").c_str());
        return 1;
    }
    const std::string display = env.desktop().display();
    // A first start opens onboarding; a person who has set the program up has it closed.
    if (test::wait_for([&] { return env.window(kOnboardingTitle).has_value(); }, 10s)) {
        env.desktop().request_close(env.window(kOnboardingTitle)->id);
        test::wait_for([&] { return !env.window(kOnboardingTitle).has_value(); }, 10s);
    }

    auto painter = test::ScreenPainter::start(display, test::ScreenPainter::Mode::WholeScreen, 30);
    if (!painter) return 1;
    std::this_thread::sleep_for(1s);
    const auto idle = measure(app->pid(), 3s);
    env.press_record_shortcut();
    if (!test::wait_for([&] { return !env.recording_ids().empty(); }, 30s)) {
        std::fprintf(stderr, "no recording was made\n%s", env.output("app.log").c_str());
        return 1;
    }
    const std::string id = env.recording_ids().front();
    std::this_thread::sleep_for(kWarmUp);
    const auto busy = measure(app->pid(), length);

    (*painter)->stop();
    std::this_thread::sleep_for(kWarmUp);
    const auto before = *env.recording(id);
    const auto pictures_before = live_pictures(env, id);
    const auto still = measure(app->pid(), length);
    const auto after = *env.recording(id);
    const auto pictures_after = live_pictures(env, id);

    env.press_record_shortcut();
    if (!test::wait_for([&] { return !env.recording(id)->stop_bodies.empty(); }, 30s)) {
        std::fprintf(stderr, "the recording did not stop\n%s", env.output("app.log").c_str());
        return 1;
    }

    const auto lateness = segment_lateness(env.output("app.log"), env.server().received(kChunksRoute));

    auto busy_painter = test::ScreenPainter::start(display, test::ScreenPainter::Mode::WholeScreen, 30);
    if (!busy_painter) return 1;
    std::this_thread::sleep_for(1s);
    const double ffmpeg_busy = ffmpeg_cpu(env, length);
    const double ffmpeg_busy_444 = ffmpeg_cpu(env, length, "yuv444p");
    (*busy_painter)->stop();
    std::this_thread::sleep_for(1s);
    const double ffmpeg_still = ffmpeg_cpu(env, length);

    std::printf("app_recording: %lld s per screen, 1920x1080 at 30 fps\n", static_cast<long long>(length.count()));
    print_tree("program idle (before)", idle);
    std::printf("busy screen\n");
    print_tree("program tree", busy);
    std::printf("  %-28s %.3f cores\n  ratio                        %.2f\n", "ffmpeg x11grab+libx264 4:2:0", ffmpeg_busy,
                busy.total / ffmpeg_busy);
    std::printf("  %-28s %.3f cores (ffmpeg's own choice when none is named; ratio %.2f)\n", "ffmpeg at 4:4:4",
                ffmpeg_busy_444, busy.total / ffmpeg_busy_444);
    std::printf("still screen\n");
    print_tree("program tree", still);
    std::printf("  %-28s %.3f cores\n  ratio                        %.2f\n", "ffmpeg x11grab+libx264 4:2:0", ffmpeg_still,
                still.total / ffmpeg_still);
    std::printf("  posted while still: %zu signal posts, %zu pointer posts, %zu frame posts, %zu live pictures\n",
                after.signals.size() - before.signals.size(), after.pointers.size() - before.pointers.size(),
                after.frames.size() - before.frames.size(), pictures_after - pictures_before);
    for (std::size_t i = before.signals.size(); i < after.signals.size(); ++i)
        std::printf("    signal %s\n", after.signals[i].substr(0, 200).c_str());
    for (std::size_t i = before.pointers.size(); i < after.pointers.size(); ++i)
        std::printf("    pointer %s\n", after.pointers[i].substr(0, 200).c_str());
    if (!lateness) {
        std::printf("segments: %s\n", lateness.error().c_str());
    } else {
        print_lateness("handed to the uploader", lateness->handed_ms);
        print_lateness("arrived at the server", lateness->arrived_ms);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto args = zolvik::bench::read_bench_arguments(argc, argv, 15);
    return run(args.length, args.program);
}

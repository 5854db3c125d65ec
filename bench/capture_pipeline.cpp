// Capture pipeline benchmark: our writer against the ffmpeg command line on the same frames, and our X11
// capture with encoding against `ffmpeg -f x11grab` on the same Xvfb screen, side by side in one run.
// Each line gives CPU seconds per recorded second for both and their ratio; the capture part also gives
// peak memory and how late each segment reached the sink after its one-second boundary.
//
//   bench_capture_pipeline [--seconds N] [--skip-writer] [--skip-capture]
//
// Helper modes (the benchmark starts itself in these as child processes):
//   --paint DISPLAY whole|box RATE SECONDS   draws on the screen
//   --ours DISPLAY SECONDS                   records the screen with our capture, prints segment delays

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/segment_writer.h"
#include "linux/x11_screen_source.h"
#include "session/capture_shared.h"
#include "session/start_capture.h"
#include "session/stop_capture.h"
#include "support/screen_painter.h"
#include "support/test_pattern.h"
#include "support/xvfb.h"

extern char** environ;

namespace {

using namespace zolvik;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kRate = 30;

// CPU of the whole process (the encoder's own threads included).
double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct ChildUsage {
    int status = -1;
    double cpu = 0;        // user + system seconds
    double peak_mb = 0;    // maximum resident set
    double wall = 0;
};

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

pid_t spawn(const std::vector<std::string>& args, int stdin_fd = -1, int stdout_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The peak resident set of a running process (VmHWM), in MB; 0 once it is gone. Read from /proc rather
// than taken from wait4, whose maximum also counts the spawning parent's memory from before the exec.
double peak_mb_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

ChildUsage wait_child(pid_t pid, Clock::time_point began) {
    ChildUsage usage;
    rusage r{};
    // Watch the peak while it runs; a zombie has no memory left to report, so the last live reading counts.
    for (;;) {
        const double peak = peak_mb_of(pid);
        if (peak > usage.peak_mb) usage.peak_mb = peak;
        const pid_t done = wait4(pid, &usage.status, WNOHANG, &r);
        if (done == pid || done < 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    usage.cpu = seconds_of(r.ru_utime) + seconds_of(r.ru_stime);
    usage.wall = std::chrono::duration<double>(Clock::now() - began).count();
    return usage;
}

std::string self_path() {
    char buffer[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "bench_capture_pipeline";
}

// ---- Part 1: the writer against the ffmpeg command line on the same frames -------------------------

void writer_part(int seconds) {
    // One second of distinct busy frames, played in a loop: the encoder only ever refers to the previous
    // picture, so the loop costs it as much as endless new content.
    std::vector<std::vector<std::uint8_t>> frames;
    test::TestPattern pattern(kWidth, kHeight);
    for (int i = 0; i < kRate; ++i) {
        pattern.draw(i);
        frames.push_back(pattern.pixels());
    }
    const int count = seconds * kRate;

    media::SegmentWriterSettings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    auto writer = media::SegmentWriter::create(settings);
    if (!writer.ok()) {
        std::printf("writer: %s\n", writer.error().c_str());
        return;
    }
    std::size_t bytes = 0;
    const double before = process_cpu_seconds();
    for (int i = 0; i < count; ++i) {
        const media::BgraView view{frames[static_cast<std::size_t>(i % kRate)].data(), kWidth, kHeight, kWidth * 4};
        (*writer)->append_video(view, static_cast<std::int64_t>(i) * 1'000'000 / kRate);
        for (auto& segment : (*writer)->take_segments()) bytes += segment.size();
    }
    (void)(*writer)->finish(static_cast<std::int64_t>(count) * 1'000'000 / kRate);
    for (auto& segment : (*writer)->take_segments()) bytes += segment.size();
    const double ours = process_cpu_seconds() - before;

    // The same frames through a pipe into ffmpeg with the same codec settings.
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    const std::vector<std::string> args{"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "bgra",
                                        "-video_size", "1920x1080", "-framerate", "30", "-i", "pipe:0", "-c:v", "libx264",
                                        "-preset", "superfast", "-profile:v", "high", "-bf", "0", "-g", "30",
                                        "-keyint_min", "30", "-sc_threshold", "0", "-b:v", "2500k", "-pix_fmt", "yuv420p",
                                        "-f", "mp4", "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-y",
                                        "/tmp/zolvik-bench-writer.mp4"};
    // ffmpeg reads the frames as bytes on stdin; it gets its own copy of the pipe's read end.
    const auto began = Clock::now();
    const pid_t pid = spawn(args, pipe_fds[0]);
    close(pipe_fds[0]);
    for (int i = 0; i < count && pid > 0; ++i) {
        const auto& frame = frames[static_cast<std::size_t>(i % kRate)];
        std::size_t written = 0;
        while (written < frame.size()) {
            const ssize_t n = write(pipe_fds[1], frame.data() + written, frame.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
    }
    close(pipe_fds[1]);
    const ChildUsage theirs = pid > 0 ? wait_child(pid, began) : ChildUsage{};
    std::ifstream out("/tmp/zolvik-bench-writer.mp4", std::ios::binary | std::ios::ate);
    const auto their_bytes = static_cast<double>(out.tellg());
    std::remove("/tmp/zolvik-bench-writer.mp4");

    std::printf("writer, %d s of 1920x1080 at 30 fps (busy frames):\n", seconds);
    std::printf("  ours    %.3f CPU s per recorded s  (%.2f Mbit/s)\n", ours / seconds, bytes * 8.0 / seconds / 1e6);
    std::printf("  ffmpeg  %.3f CPU s per recorded s  (%.2f Mbit/s)\n", theirs.cpu / seconds,
                their_bytes * 8.0 / seconds / 1e6);
    std::printf("  ratio   %.2f\n\n", theirs.cpu > 0 ? ours / theirs.cpu : 0.0);
}

// ---- Part 2: screen capture with encoding against ffmpeg's x11grab ----------------------------------

int paint_mode(const std::string& display, const std::string& mode, int rate, int seconds) {
    auto painter = test::ScreenPainter::start(
        display, mode == "whole" ? test::ScreenPainter::Mode::WholeScreen : test::ScreenPainter::Mode::SmallBox, rate);
    if (!painter.ok()) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
}

int ours_mode(const std::string& display, int seconds) {
    platform::linux_x11::X11ScreenSource source(display);
    std::mutex mutex;
    std::vector<Clock::time_point> arrivals;
    auto shared = new_capture_shared(
        [&](std::vector<std::uint8_t>) {
            std::lock_guard lock(mutex);
            arrivals.push_back(Clock::now());
        },
        [](std::string) {});
    auto handle = start_capture(shared, std::nullopt, source);
    if (!handle.ok()) {
        std::fprintf(stderr, "capture: %s\n", handle.error().c_str());
        return 1;
    }
    const auto started = handle->started;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop_capture_blocking(std::move(*handle));
    // Media segment k (from 1) closes when second k begins; the last one closes at the stop.
    std::vector<double> delays;
    {
        std::lock_guard lock(mutex);
        for (std::size_t k = 1; k + 1 < arrivals.size(); ++k) {
            delays.push_back(std::chrono::duration<double, std::milli>(arrivals[k] - (started + std::chrono::seconds(k)))
                                 .count());
        }
    }
    std::sort(delays.begin(), delays.end());
    const double median = delays.empty() ? 0 : delays[delays.size() / 2];
    const double worst = delays.empty() ? 0 : delays.back();
    std::printf("%zu %.1f %.1f %.1f\n", delays.size(), median, worst, peak_mb_of(getpid()));
    return 0;
}

struct CaptureRun {
    ChildUsage usage;
    std::string report;
};

CaptureRun run_ours(const std::string& display, int seconds) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    const auto began = Clock::now();
    const pid_t pid = spawn({self_path(), "--ours", display, std::to_string(seconds)}, -1, out[1]);
    close(out[1]);
    std::string report;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    return {wait_child(pid, began), report};
}

ChildUsage run_x11grab(const std::string& display, int seconds) {
    const std::vector<std::string> args{"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate", "30",
                                        "-video_size", "1920x1080", "-i", display, "-t", std::to_string(seconds),
                                        "-c:v", "libx264", "-preset", "superfast", "-profile:v", "high", "-bf", "0",
                                        "-g", "30", "-keyint_min", "30", "-sc_threshold", "0", "-b:v", "2500k",
                                        "-pix_fmt", "yuv420p", "-f", "mp4", "-movflags",
                                        "frag_keyframe+empty_moov+default_base_moof", "-y", "/tmp/zolvik-bench-grab.mp4"};
    const auto began = Clock::now();
    const pid_t pid = spawn(args);
    auto usage = wait_child(pid, began);
    std::remove("/tmp/zolvik-bench-grab.mp4");
    return usage;
}

void capture_part(int seconds) {
    auto xvfb = test::Xvfb::start(kWidth, kHeight);
    if (!xvfb.ok()) {
        std::printf("capture: %s\n", xvfb.error().c_str());
        return;
    }
    const std::string display = (*xvfb)->display();
    struct Screen {
        const char* name;
        const char* mode;
        int rate;
    };
    const Screen screens[] = {{"fully changing screen (whole screen redrawn 30 times a second)", "whole", 30},
                              {"small region changing (a 120x40 box, 5 times a second)", "box", 5},
                              {"small region changing (a 120x40 box, 30 times a second)", "box", 30}};
    for (const auto& screen : screens) {
        // The painter runs as its own process for the whole pair, so neither side pays for it.
        const pid_t painter = spawn({self_path(), "--paint", display, screen.mode, std::to_string(screen.rate),
                                     std::to_string(2 * seconds + 10)});
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto ours = run_ours(display, seconds);
        const auto theirs = run_x11grab(display, seconds);
        kill(painter, SIGTERM);
        waitpid(painter, nullptr, 0);
        unsigned segments = 0;
        double median = 0, worst = 0, ours_peak = 0;
        std::sscanf(ours.report.c_str(), "%u %lf %lf %lf", &segments, &median, &worst, &ours_peak);
        std::printf("capture + encoding, %d s, %s:\n", seconds, screen.name);
        std::printf("  ours    %.3f CPU s per recorded s, peak %.0f MB\n", ours.usage.cpu / seconds, ours_peak);
        std::printf("  x11grab %.3f CPU s per recorded s, peak %.0f MB\n", theirs.cpu / seconds, theirs.peak_mb);
        std::printf("  ratio   CPU %.2f, memory %.2f\n", theirs.cpu > 0 ? ours.usage.cpu / theirs.cpu : 0.0,
                    theirs.peak_mb > 0 ? ours_peak / theirs.peak_mb : 0.0);
        std::printf("  segment reached the sink after its boundary: median %.0f ms, worst %.0f ms (%u segments)\n\n",
                    median, worst, segments);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "--paint") return paint_mode(args[1], args[2], std::stoi(args[3]), std::stoi(args[4]));
    if (args.size() == 3 && args[0] == "--ours") return ours_mode(args[1], std::stoi(args[2]));
    int seconds = 20;
    bool writer = true, capture = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--seconds" && i + 1 < args.size()) seconds = std::stoi(args[++i]);
        if (args[i] == "--skip-writer") writer = false;
        if (args[i] == "--skip-capture") capture = false;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (writer) writer_part(seconds);
    if (capture) capture_part(seconds);
    return 0;
}

// The audio thread's cost at 48 kHz, two ways:
//  1. the processing kernel alone: level, MP4 tap, resampling to 16 kHz and framing, on 10 ms stereo-mixed
//     chunks, timed on this thread;
//  2. live: a private PulseAudio server with a 48 kHz stereo float microphone fed in real time, the
//     "zolvik-audio" thread's CPU read from /proc while a recording's sinks are installed, next to parec
//     recording the same source (the peer: the bare cost of receiving that audio).
// Usage: bench_audio_thread_cpu [seconds]   (default 20)
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "linux/pulse_audio_host.h"
#include "session/audio_thread.h"
#include "session/microphone.h"
#include "support/audio_test_helpers.h"
#include "support/headless_pulse.h"

using namespace zolvik;
using Clock = std::chrono::steady_clock;

namespace {

// utime + stime in seconds from a /proc stat file.
double cpu_seconds(const std::string& stat_path) {
    // Reads the process's or thread's cumulative user and system clock ticks and converts them to
    // seconds; callers subtract two readings, so at 100 ticks a second a rise from 400 to 650
    // ticks is 2.5 CPU seconds.
    std::ifstream in(stat_path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The command name in parentheses may itself contain ')', so the last one marks where the
    // numbered fields resume.
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // The text after ") " starts at field 3 (the state), so the counter begins at 3 and stops once
    // utime (14) and stime (15) are read.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Goes through every thread of this process and keeps the stat path of the last one whose name
// equals the given one exactly; the result is empty when no thread has that name.
std::string thread_stat(const std::string& name) {
    DIR* dir = opendir("/proc/self/task");
    std::string found;
    while (auto* entry = readdir(dir)) {
        std::string tid = entry->d_name;
        if (tid == "." || tid == "..") continue;
        std::ifstream comm("/proc/self/task/" + tid + "/comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) found = "/proc/self/task/" + tid + "/stat";
    }
    closedir(dir);
    return found;
}

// The sinks do only enough work to stand in for real consumers, so the measured cost is the audio
// thread's own processing plus one copy per frame.
AudioSinks quiet_sinks() {
    AudioSinks sinks;
    // What the real sinks cost on this thread: a copy of every frame and a look at every chunk.
    sinks.relay_push = [](std::span<const std::int16_t, kPcmFrameSamples> samples, std::uint64_t offset) {
        std::vector<std::int16_t> copy(samples.begin(), samples.end());
        // The empty asm statement uses the pointer and clobbers memory, so the optimiser cannot
        // remove the copy as dead code.
        asm volatile("" : : "r"(copy.data()), "r"(offset) : "memory");
    };
    sinks.mp4_tap = [](std::span<const float> samples, std::uint32_t, std::optional<std::uint64_t>) {
        asm volatile("" : : "r"(samples.data()) : "memory");
    };
    sinks.gaps = std::make_shared<GapRecord>();
    sinks.started = Clock::now();
    return sinks;
}

// Runs the processor on this thread with no microphone; each pass over the tone is cut into
// 480-sample chunks, which are 10 ms at 48 kHz, and every chunk is stamped 10 ms after the
// previous one, as real-time delivery would stamp it.
void kernel(int seconds) {
    auto slot = std::make_shared<SinkSlot>();
    set_audio_sinks(*slot, quiet_sinks());
    AudioProcessor processor(slot, std::make_shared<std::atomic<bool>>(false), 48000, {[](float) {}, {}}, {},
                             Clock::now());
    const auto tone = testing::sine(440, 48000, 48000);
    const auto begin_cpu = std::clock();
    auto at = Clock::now();
    for (int s = 0; s < seconds; ++s)
        for (std::size_t i = 0; i < tone.size(); i += 480) {
            processor.on_chunk(std::span<const float>(tone).subspan(i, 480), at);
            at += std::chrono::milliseconds(10);
        }
    // std::clock counts the process's CPU time, so the percentage is CPU over audio length: for
    // example 1.2 s over 600 s is 0.2 % of one core.
    const double cpu = double(std::clock() - begin_cpu) / CLOCKS_PER_SEC;
    std::printf("kernel: %d s of 48 kHz audio processed in %.4f s CPU = %.4f %% of one core in real time\n", seconds,
                cpu, 100.0 * cpu / seconds);
}

// Runs the real microphone path against a private PulseAudio server whose "mic" source reads a
// FIFO that the tone feeder keeps filling at real-time pace.
int live(int seconds) {
    testing::HeadlessPulse pulse;
    if (auto started = pulse.start({}); !started.ok()) {
        std::fprintf(stderr, "no PulseAudio: %s\n", started.error().c_str());
        return 1;
    }
    const auto fifo = pulse.folder() / "mic";
    if (auto loaded = pulse.pactl("load-module module-pipe-source source_name=mic file=" + fifo.string() +
                                  " format=float32le rate=48000 channels=2");
        !loaded.ok()) {
        std::fprintf(stderr, "%s\n", loaded.error().c_str());
        return 1;
    }
    testing::ToneFeeder feeder(fifo, 440, 48000, 2);
    auto host = platform::PulseAudioHost::create();
    auto microphone = open_microphone(*host.value(), std::nullopt, {[](float) {}, {}});
    if (!microphone.ok()) {
        std::fprintf(stderr, "%s\n", microphone.error().c_str());
        return 1;
    }
    set_audio_sinks(*microphone.value()->sink_slot(), quiet_sinks());

    // parec on the same source, with the same 10 ms fragments.
    std::string server = "PULSE_SERVER=" + pulse.server();
    char* argv[] = {const_cast<char*>("parec"), const_cast<char*>("--latency-msec=10"), const_cast<char*>("-d"),
                    const_cast<char*>("mic"), const_cast<char*>("--format=float32le"), const_cast<char*>("--rate=48000"),
                    const_cast<char*>("--channels=2"), const_cast<char*>("--raw"), nullptr};
    // The peer's environment holds only PULSE_SERVER, so parec connects to the private server and
    // not to the user's.
    char* envp[] = {server.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opens /dev/null for writing as parec's stdout, so the received audio is thrown away and only
    // the cost of receiving it is measured.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 01, 0);
    pid_t parec = -1;
    posix_spawnp(&parec, "parec", &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);

    // The named threads must already exist before they are looked up, and start-up work is left
    // out of the measurement.
    std::this_thread::sleep_for(std::chrono::seconds(2));  // past start-up
    const auto audio_stat = thread_stat("zolvik-audio");
    const auto pulse_stat = thread_stat("zolvik-pulse");
    const auto parec_stat = "/proc/" + std::to_string(parec) + "/stat";
    const double audio0 = cpu_seconds(audio_stat), pulse0 = cpu_seconds(pulse_stat), parec0 = cpu_seconds(parec_stat);
    const auto wall0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The elapsed wall time is measured rather than taken from the requested seconds, so the
    // percentages use the real interval.
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    const double audio = cpu_seconds(audio_stat) - audio0;
    const double client = cpu_seconds(pulse_stat) - pulse0;
    const double peer = cpu_seconds(parec_stat) - parec0;
    kill(parec, SIGTERM);
    waitpid(parec, nullptr, 0);

    std::printf("live, %.1f s at 48 kHz stereo float:\n", wall);
    std::printf("  zolvik-audio thread: %.3f s CPU = %.3f %% of one core\n", audio, 100 * audio / wall);
    std::printf("  zolvik-pulse thread (stream callbacks, down-mix): %.3f s CPU = %.3f %% of one core\n", client,
                100 * client / wall);
    std::printf("  peer parec, same source: %.3f s CPU = %.3f %% of one core\n", peer, 100 * peer / wall);
    // The ratio is printed only when parec used measurable CPU, which avoids dividing by zero.
    if (peer > 0) std::printf("  ratio (zolvik-audio + zolvik-pulse) / parec: %.2f\n", (audio + client) / peer);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    // The kernel always processes 600 s of audio; the command-line seconds apply only to the live
    // measurement.
    kernel(600);
    return live(seconds);
}

/*
 * Runs a private PulseAudio daemon as a child process for tests, plus a thread that feeds a sine
 * tone into a FIFO. start lays out runtime and home folders under the object's temporary directory
 * and forks and execs the daemon with a fixed environment. It then exports PULSE_SERVER for this
 * process and polls pactl until the daemon answers. pactl shells out to the pactl tool, pointed at
 * the same socket. The destructor stops the daemon with SIGTERM, then SIGKILL, and ToneFeeder
 * produces 10 ms blocks on its own thread until its destructor sets the stop flag and joins.
 */
#include "support/headless_pulse.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace zolvik::testing {

// A pid of zero or less means start never forked or the daemon already exited and was reaped, so
// there is nothing to signal.
HeadlessPulse::~HeadlessPulse() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Grace period of up to 100 polls 20 ms apart, about two seconds, before SIGKILL and a
    // blocking wait reap the child.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

Result<void> HeadlessPulse::start(const std::vector<std::string>& modules) {
    const auto runtime = dir_.path() / "runtime";
    const auto home = dir_.path() / "home";
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directories(home);
    const auto socket = runtime / "native";
    // This socket address is what PulseAudio clients accept; it is reused by pactl and exported as
    // PULSE_SERVER.
    server_ = "unix:" + socket.string();

    // Without daemonizing, the forked child's pid stays the daemon's pid for waitpid and kill. -n
    // skips the default script, idle exit is disabled, and the native protocol is loaded on the
    // private socket with anonymous auth.
    std::vector<std::string> args = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
                                     "-n", "--use-pid-file=no", "--log-target=stderr", "--log-level=error",
                                     "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()};
    // Each module line from the caller is passed whole as one --load argument, module name and its
    // arguments together.
    for (const auto& module : modules) args.push_back("--load=" + module);

    // The child gets only this environment. PATH is inherited when set, otherwise a fixed fallback
    // is used.
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.string(), "HOME=" + home.string(),
                                    "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                    "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    // argv and envp point into args and env and are built before fork, so the child only has to
    // open, dup2 and execve.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string program;
    // Looks only in these three folders, in this order; PATH is not searched.
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        if (::access((std::string(dir) + "/pulseaudio").c_str(), X_OK) == 0) {
            program = std::string(dir) + "/pulseaudio";
            break;
        }
    }
    if (program.empty()) return make_error("pulseaudio is not installed");
    const std::string log = (dir_.path() / "pulseaudio.log").string();

    pid_ = ::fork();
    if (pid_ < 0) return make_error("pulseaudio could not be started");
    if (pid_ == 0) {
        // The daemon dies with the test process, also when a test is killed at its deadline, and writes
        // its own log rather than holding the test's output open.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the log file cannot be opened, the daemon keeps the inherited stdout and stderr.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }

    ::setenv("PULSE_SERVER", server_.c_str(), 1);
    // Polls every 50 ms for up to 10 s. A child that exits is reaped and reported at once;
    // otherwise success is the first pactl info that returns status zero.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            // Reset so the destructor does not signal a pid that was already reaped.
            pid_ = -1;
            return make_error("pulseaudio exited during start-up");
        }
        if (pactl("info").ok()) return ok();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return make_error("pulseaudio did not answer within 10 s");
}

Result<std::string> HeadlessPulse::pactl(const std::string& arguments) const {
    // Arguments are spliced into the shell command unquoted, so callers can pass several words.
    // stderr is merged so a failure carries pactl's message.
    const std::string command = "PULSE_SERVER='" + server_ + "' pactl " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return make_error("pactl could not be run");
    std::string output;
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
    // pclose gives the shell's wait status; any nonzero value, including death by signal, counts
    // as failure.
    const int status = ::pclose(pipe);
    if (status != 0) return make_error("pactl " + arguments + ": " + output);
    return output;
}

ToneFeeder::ToneFeeder(std::filesystem::path fifo, double frequency, std::uint32_t rate, std::uint16_t channels) {
    thread_ = std::thread([this, fifo, frequency, rate, channels] {
        // Read-write keeps the open from waiting for a reader and writes from raising SIGPIPE.
        int fd = -1;
        // Retries every 5 ms until the FIFO exists and opens, or the feeder is stopped. If it is
        // stopped first, fd stays -1 and the write loop never runs.
        while (!stop_ && (fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK)) < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // One block is a hundredth of a second. For example, 48000 Hz gives 480 frames, which with
        // 2 channels is 960 floats, or 3840 bytes.
        const std::size_t frames = rate / 100;  // 10 ms
        std::vector<float> block(frames * channels);
        // The running frame count keeps the sine's phase continuous from block to block.
        std::uint64_t position = 0;
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            for (std::size_t i = 0; i < frames; ++i, ++position) {
                const float value = static_cast<float>(0.5 * std::sin(2 * M_PI * frequency * double(position) / rate));
                for (std::uint16_t c = 0; c < channels; ++c) block[i * channels + c] = value;
            }
            // The descriptor is non-blocking, so on a full pipe the write fails and that block is
            // dropped instead of stalling the timing.
            [[maybe_unused]] auto written = ::write(fd, block.data(), block.size() * sizeof(float));
            // Each deadline advances from the previous one rather than from now, so late wake-ups
            // do not add up to drift.
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
        if (fd >= 0) ::close(fd);
    });
}

ToneFeeder::~ToneFeeder() {
    // The thread checks the flag once per 10 ms block or 5 ms open retry, so the join returns
    // after about that long.
    stop_ = true;
    thread_.join();
}

}  // namespace zolvik::testing

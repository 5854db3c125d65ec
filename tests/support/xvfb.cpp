/*
 * Starts and controls a private Xvfb child process for desktop tests. start forks and execs Xvfb
 * with -displayfd aimed at a pipe, then reads the display number Xvfb writes there, waiting at
 * most 10 seconds. The resulting object holds the pid and ":N". pause and resume send SIGSTOP and
 * SIGCONT, while kill wakes the server, ends it and reaps it; the destructor calls kill.
 * FrozenXvfb pauses a server and starts a thread that resumes it once thaw fulfils a promise or
 * the limit passes.
 */
#include "support/xvfb.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace zolvik::test {

Result<std::unique_ptr<Xvfb>> Xvfb::start(int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) return make_error("no pipe");
    // For 1920 by 1080 this gives "1920x1080x24", a 24-bit depth.
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // The text is built before the fork, so the child only has to exec.
    const std::string display_fd = std::to_string(fds[1]);
    const pid_t pid = fork();
    if (pid < 0) return make_error("cannot fork");
    if (pid == 0) {
        close(fds[0]);
        // Xvfb chooses a free display number and writes it to the descriptor.
        execlp("Xvfb", "Xvfb", "-displayfd", display_fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
        // Reached only when exec failed; _exit leaves the parent's atexit handlers and buffers
        // alone.
        _exit(127);
    }
    // The parent drops its write end, so the read sees end of file if Xvfb dies without writing.
    close(fds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polling in 100 ms steps lets the deadline be checked even when nothing arrives.
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fds[0], POLLIN, 0};
        if (poll(&waiting, 1, 100) <= 0) continue;
        char chunk[16];
        const ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        number.append(chunk, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    // Without a full line the child is killed and reaped, so no zombie is left.
    if (number.find('\n') == std::string::npos) {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return make_error("Xvfb did not start");
    }
    // "99\n" becomes "99", giving the display ":99".
    number.erase(number.find('\n'));
    return std::unique_ptr<Xvfb>(new Xvfb(pid, ":" + number));
}

void Xvfb::pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void Xvfb::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void Xvfb::kill() {
    if (pid_ <= 0) return;
    // A frozen server would never act on the request to end.
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    // Reaping before setting pid_ to -1 makes later pause, resume and kill calls, including the
    // destructor's, do nothing.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

Xvfb::~Xvfb() { kill(); }

FrozenXvfb::FrozenXvfb(Xvfb& server, std::chrono::milliseconds limit) {
    server.pause();
    // The thread holds the server by reference, so the Xvfb must outlive this object; it waits on
    // the future for at most `limit`, then resumes the server.
    waker_ = std::thread([&server, limit, thawed = thawed_.get_future()] {
        thawed.wait_for(limit);
        server.resume();
    });
}

void FrozenXvfb::thaw() {
    // After the first join the thread is no longer joinable, so a second thaw or the destructor
    // returns at once.
    if (!waker_.joinable()) return;
    thawed_.set_value();
    waker_.join();
}

int run_with_display(const std::string& display, const std::string& command) {
    const std::string line = "DISPLAY=" + display + " " + command;
    // The display and command are pasted into one shell line, and the value is whatever
    // std::system returns.
    return std::system(line.c_str());
}

}  // namespace zolvik::test

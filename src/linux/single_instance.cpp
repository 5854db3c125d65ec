/*
 * Keeps one running copy per folder. claim takes an exclusive flock on a lock file; while another
 * process holds it, claim connects to that holder's Unix socket and writes the arguments one per
 * line, retrying until the reach limit runs out. The copy that gets the lock binds the socket and
 * is First. serve starts a thread that polls the listener, the open connections and a wake pipe,
 * and passes each connection's lines to the callback once the peer closes. stop_serving writes to
 * the pipe and joins; the destructor also removes the socket file and closes the lock file, which
 * frees the lock.
 */
#include "linux/single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "runtime/log.h"

namespace zolvik::platform {

using Clock = std::chrono::steady_clock;

struct SingleInstance::State {
    // Holds the exclusive flock for the copy's whole life; -1 when the lock file could not be
    // opened.
    int lock_fd = -1;
    // Nonblocking listener; -1 when listening failed, and then serve starts nothing.
    int listen_fd = -1;
    //! Written to stop the serving thread.
    int wake_read = -1;
    int wake_write = -1;
    std::string socket_path;
    HandOverLimits limits;
    // Runs serve_loop; joinable only between serve and stop_serving.
    std::thread server;
};

namespace {

// Reading stops once a hand-over's text exceeds 64 KiB, and the lines read so far are still
// delivered.
constexpr std::size_t kMaxHandOver = 64 * 1024;
// Pause between attempts while the lock is held but nothing accepts on its socket.
constexpr auto kRetryPause = std::chrono::milliseconds(20);

auto shell_log() { return log::target("zolvik_desktop_lib"); }

// Empty lines are dropped and a last line without a newline is kept: "a\n\nb" gives {"a", "b"}.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool socket_address(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // sun_path also needs room for the terminating NUL, so a path as long as the array is refused.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

enum class Sent { NotConnected, Done, Failed };

// NotConnected means nothing accepts on the socket, so the caller retries; Failed means no socket
// could be made, or not every byte was sent.
Sent send_arguments(const std::string& path, const std::string& text, std::chrono::milliseconds limit) {
    sockaddr_un address;
    if (!socket_address(path, address)) return Sent::Failed;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Sent::Failed;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return Sent::NotConnected;
    }
    // Splits the millisecond limit into seconds and microseconds: 1500 ms gives 1 s and 500000 µs.
    timeval timeout{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::size_t written = 0;
    while (written < text.size()) {
        // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that would end the
        // process.
        auto n = send(fd, text.data() + written, text.size() - written, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    close(fd);
    return written == text.size() ? Sent::Done : Sent::Failed;
}

// Only called while holding the lock, so a socket file found here was left by a copy that died.
int listen_on(const std::string& path) {
    sockaddr_un address;
    if (!socket_address(path, address)) {
        shell_log()->warn("[zolvik/shell] single instance: the socket path is too long: {}", path);
        return -1;
    }
    // bind fails on an existing path, so the leftover file is removed first.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Nonblocking, so the serve loop can accept until the backlog is empty.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
        shell_log()->warn("[zolvik/shell] single instance: cannot listen on {}: {}", path, std::strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// One hand-over in progress: its text so far and the time it is given up.
struct Connection {
    int fd;
    std::string text;
    Clock::time_point deadline;
};

// Reads what is there; true once the peer closed, failed or sent more than a hand-over holds.
bool read_available(Connection& connection) {
    char chunk[4096];
    for (;;) {
        auto n = read(connection.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // Nothing more for now; the connection stays open until the peer closes or its deadline
        // passes.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n <= 0) return true;
        connection.text.append(chunk, static_cast<std::size_t>(n));
        if (connection.text.size() > kMaxHandOver) return true;
    }
}

void serve_loop(SingleInstance::State& state, const std::function<void(std::vector<std::string>)>& on_arguments) {
    std::vector<Connection> open;
    for (;;) {
        // Slot 0 is the wake pipe, slot 1 the listener, and slot i+2 the i-th open connection.
        std::vector<pollfd> watched{{state.wake_read, POLLIN, 0}, {state.listen_fd, POLLIN, 0}};
        for (const auto& connection : open) watched.push_back({connection.fd, POLLIN, 0});
        int timeout = -1;
        if (!open.empty()) {
            auto first = std::min_element(open.begin(), open.end(), [](const auto& a, const auto& b) {
                             return a.deadline < b.deadline;
                         })->deadline;
            // Poll waits no longer than the nearest deadline, rounded up so it does not wake just
            // before it: 2.3 ms left gives 3.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
            timeout = static_cast<int>(std::max<long long>(0, left));
        }
        if (poll(watched.data(), watched.size(), timeout) < 0 && errno != EINTR) break;
        // Any event on the wake pipe ends serving, as does a poll error other than an
        // interruption.
        if (watched[0].revents != 0) break;

        std::vector<Connection> still_open;
        // Walks open before new connections are appended, so the indices still match the poll set.
        for (std::size_t i = 0; i < open.size(); ++i) {
            auto& connection = open[i];
            if (watched[i + 2].revents != 0 && read_available(connection)) {
                close(connection.fd);
                // The callback runs on the serving thread.
                on_arguments(split_lines(connection.text));
            } else if (Clock::now() >= connection.deadline) {
                close(connection.fd);
                shell_log()->warn("[zolvik/shell] a second launch did not finish its hand-over in time; ignored");
            } else {
                still_open.push_back(std::move(connection));
            }
        }
        open = std::move(still_open);

        // Accepts every pending connection; each one gets the read limit, counted from now, as its
        // deadline.
        if (watched[1].revents & POLLIN) {
            for (;;) {
                int fd = accept4(state.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                open.push_back({fd, {}, Clock::now() + state.limits.read});
            }
        }
    }
    // Connections still unfinished when serving stops are closed without delivering their text.
    for (const auto& connection : open) close(connection.fd);
}

}  // namespace

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Joins the thread before closing the listener it polls; closing the lock file frees the lock for
// the next launch.
SingleInstance::~SingleInstance() {
    stop_serving();
    if (state_->listen_fd >= 0) {
        unlink(state_->socket_path.c_str());
        close(state_->listen_fd);
    }
    if (state_->lock_fd >= 0) close(state_->lock_fd);
}

std::filesystem::path SingleInstance::default_folder() {
    const char* runtime = g_get_user_runtime_dir();
    // Without a user runtime directory, the folder goes under /tmp.
    return std::filesystem::path(runtime ? runtime : "/tmp") / "io.zolvik.desktop";
}

SingleInstance::Outcome SingleInstance::claim(const std::filesystem::path& folder,
                                              const std::vector<std::string>& arguments,
                                              std::unique_ptr<SingleInstance>& instance, HandOverLimits limits) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    // Leaves the folder open only to its owner.
    chmod(folder.c_str(), 0700);
    auto state = std::make_unique<State>();
    state->limits = limits;
    state->socket_path = (folder / "instance.sock").string();
    // Close-on-exec: a restart starts over with the lock free, and programs we launch never inherit it.
    state->lock_fd = open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (state->lock_fd < 0)
        shell_log()->warn("[zolvik/shell] single instance: no lock file in {}: {}", folder.string(), std::strerror(errno));

    std::string text;
    for (const auto& argument : arguments) text += argument + "\n";
    // The reach limit bounds the whole wait for the holder, not each attempt.
    const auto give_up = Clock::now() + limits.reach;
    for (;;) {
        // Without a lock file, this copy goes on as First with no exclusion.
        if (state->lock_fd < 0 || flock(state->lock_fd, LOCK_EX | LOCK_NB) == 0) break;
        // EWOULDBLOCK means another process holds the lock; any other error also ends the wait,
        // and this copy goes on as First.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            shell_log()->warn("[zolvik/shell] single instance: cannot lock: {}", std::strerror(errno));
            break;
        }
        switch (send_arguments(state->socket_path, text, limits.read)) {
            case Sent::Done:
                return Outcome::HandedOver;
            case Sent::Failed:
                return Outcome::Unreachable;
            case Sent::NotConnected:
                break;
        }
        // The holder may still be opening its socket, or be on its way out (then the lock comes free).
        if (Clock::now() >= give_up) return Outcome::Unreachable;
        std::this_thread::sleep_for(kRetryPause);
    }

    // A failed listen still returns First; later launches then wait out their reach limit and end
    // Unreachable.
    state->listen_fd = listen_on(state->socket_path);
    instance.reset(new SingleInstance(std::move(state)));
    return Outcome::First;
}

void SingleInstance::serve(std::function<void(std::vector<std::string>)> on_arguments) {
    // Does nothing without a listener or when already serving.
    if (state_->listen_fd < 0 || state_->server.joinable()) return;
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return;
    state_->wake_read = pipe_ends[0];
    state_->wake_write = pipe_ends[1];
    // The thread keeps a raw pointer to the state; stop_serving, also called by the destructor,
    // joins it before the state goes away.
    state_->server = std::thread([state = state_.get(), on_arguments = std::move(on_arguments)] {
        serve_loop(*state, on_arguments);
    });
}

void SingleInstance::stop_serving() {
    if (!state_->server.joinable()) return;
    char wake = 1;
    // Retries the wake write when a signal interrupts it.
    while (write(state_->wake_write, &wake, 1) < 0 && errno == EINTR) {
    }
    state_->server.join();
    // The pipe is closed only after the join, so the thread never polls a closed descriptor.
    close(state_->wake_read);
    close(state_->wake_write);
    state_->wake_read = state_->wake_write = -1;
}

}  // namespace zolvik::platform

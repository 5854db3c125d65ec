/*
 * Gives tests a raw TCP client to a loopback port for probing how a server handles slow or
 * oversized input, plus a check of the kernel's accept queue. connect returns a client that owns
 * the socket, or nothing when the socket or the connection fails. A moved-from client gives up its
 * descriptor, so only one object closes it. The send helpers use MSG_NOSIGNAL, so a peer that has
 * closed yields a failed send rather than SIGPIPE. listener_has_accepted_all reads the Linux
 * /proc/net/tcp table instead of talking to the server.
 */
#include "support/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zolvik::test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::optional<LoopbackClient> LoopbackClient::connect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return LoopbackClient(fd);
}

LoopbackClient::LoopbackClient(LoopbackClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LoopbackClient::~LoopbackClient() {
    if (fd_ >= 0) ::close(fd_);
}

// Pushes up to bytes of 'a' with no line feed, in chunks of at most 64 KiB, and returns the count
// actually sent. It stops early when the socket stays unwritable for stall, reports an error or
// hangup, or a send fails.
std::size_t LoopbackClient::send_without_line_feed(std::size_t bytes, milliseconds stall) {
    const std::vector<char> chunk(64 * 1024, 'a');
    std::size_t sent = 0;
    while (sent < bytes) {
        pollfd ready{fd_, POLLOUT, 0};
        if (::poll(&ready, 1, static_cast<int>(stall.count())) <= 0) break;
        if (ready.revents & (POLLERR | POLLHUP)) break;
        // MSG_DONTWAIT keeps a send from blocking even after POLLOUT, and EAGAIN then just goes
        // back to poll.
        auto n = ::send(fd_, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

// Loops over partial sends until all text is written. Returns false on any error other than an
// interrupt, or on a zero-byte send.
bool LoopbackClient::send(std::string_view text) {
    while (!text.empty()) {
        auto n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Sends one byte per interval and returns the time from the start until the peer's close is seen,
// or nothing if limit passes first. A failed send also ends the loop and counts as the close.
std::optional<milliseconds> LoopbackClient::trickle_until_closed(milliseconds interval, milliseconds limit) {
    const auto start = Clock::now();
    for (;;) {
        if (::send(fd_, "a", 1, MSG_NOSIGNAL) != 1) break;
        // The peer's close shows as the end of the stream (or a reset) on our side: wait for it between bytes.
        auto until = std::min(Clock::now() + interval, start + limit);
        bool closed = false;
        for (auto now = Clock::now(); now < until && !closed; now = Clock::now()) {
            pollfd ready{fd_, POLLIN | POLLRDHUP, 0};
            // The extra millisecond rounds the truncated wait up, so poll does not return just
            // short of until and spin.
            auto left = std::chrono::duration_cast<milliseconds>(until - now).count() + 1;
            // Any ready event, incoming data included, ends the wait as closed.
            closed = ::poll(&ready, 1, static_cast<int>(left)) > 0;
        }
        if (closed) break;
        if (Clock::now() >= start + limit) return std::nullopt;
    }
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

bool listener_has_accepted_all(std::uint16_t port) {
    // Each line: "sl local_address rem_address st tx_queue:rx_queue ..."; for a listening socket (state 0A)
    // rx_queue counts the connections waiting to be accepted.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // Skips the column header line.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
        auto colon = local.find(':');
        if (state != "0A" || colon == std::string::npos) continue;
        // The local address is hex "IP:PORT"; for example, "0100007F:1F90" is port 8080.
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        // Answers for the first listening entry on that port. The result is false when no such
        // entry is listed, including when the file could not be read.
        return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0;
    }
    return false;
}

}  // namespace zolvik::test

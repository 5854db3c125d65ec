#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zolvik::test {

//! One connection to a loopback port, made by a local program that is no browser: it sends what it
//! likes, as slowly as it likes. Closed with the object.
class LoopbackClient {
public:
    //! Nothing when the port takes no connection.
    static std::optional<LoopbackClient> connect(std::uint16_t port);
    LoopbackClient(LoopbackClient&& other) noexcept;
    LoopbackClient& operator=(LoopbackClient&&) = delete;
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;
    ~LoopbackClient();

    //! Sends `bytes` bytes with no line feed among them; how many went out before the peer closed the
    //! connection or stopped taking them for `stall`.
    std::size_t send_without_line_feed(std::size_t bytes, std::chrono::milliseconds stall = std::chrono::seconds(30));

    //! Sends `text` whole; false when the peer closed first.
    bool send(std::string_view text);

    //! Sends one byte (no line feed) every `interval` until the peer closes the connection; how long
    //! that took from the call, or nothing when the connection outlasted `limit`.
    std::optional<std::chrono::milliseconds> trickle_until_closed(std::chrono::milliseconds interval,
                                                                  std::chrono::milliseconds limit);

private:
    explicit LoopbackClient(int fd) : fd_(fd) {}
    int fd_ = -1;
};

//! Whether the listener on 127.0.0.1:`port` has taken every connection made to it: its queue of
//! connections not yet accepted is empty. Read from the system's table of TCP sockets, so it tells what
//! another process's listener is doing without asking it.
bool listener_has_accepted_all(std::uint16_t port);

}  // namespace zolvik::test

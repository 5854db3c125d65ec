#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "runtime/runtime.h"
#include "server/relay_task.h"

namespace zolvik {

//! One message (or the end) read from the relay's WebSocket.
struct RelayInbound {
    enum class Kind : std::uint8_t { Text, Binary, Closed, Broken };
    Kind kind = Kind::Broken;
    std::string data;
    //! For `Closed`: the close frame's code (1006 when the frame carried none) and reason.
    std::uint16_t code = 0;
    std::string reason;
};

//! An open WebSocket to the relay, plain or over TLS. All calls come from one strand; one read and one
//! send may be outstanding at once.
class RelaySocket {
public:
    virtual ~RelaySocket() = default;
    //! False when the message could not be sent within `limit` (the connection is then cut).
    virtual Task<bool> send(bool binary, std::string data, Millis limit) = 0;
    //! False when the message was not sent within `limit`; the connection stays up. A message already
    //! begun still goes out whole, before anything sent later: half a frame cannot be taken back.
    virtual Task<bool> send_unless_late(bool binary, std::string data, Millis limit) = 0;
    //! The next text or binary message, or how the connection ended.
    virtual Task<RelayInbound> read() = 0;
    //! A normal close; the connection is cut when `limit` passes first.
    virtual Task<void> close(Millis limit) = 0;
    //! Cuts the TCP connection without a close frame; pending operations end with an error.
    virtual void cut() = 0;
};

using RelayConnect = std::variant<std::shared_ptr<RelaySocket>, std::string>;

//! Connects to a "ws" or "wss" address (name lookup, TCP, TLS with certificate and host-name checks,
//! WebSocket handshake), all within `limit`. The error side describes what failed.
Task<RelayConnect> connect_relay_socket(std::string url, const RelayOptions& options, Millis limit);

}  // namespace zolvik

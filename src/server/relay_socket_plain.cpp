/*
 * Connects over plain TCP: builds a socket with no TLS context on the current executor, caps
 * inbound message size, then returns the open socket or the failing step's text from
 * `open_socket`.
 */
#include "server/relay_beast_socket.h"

namespace zolvik::relay_beast {

Task<RelayConnect> connect_plain(const Address& address, const RelayOptions& options, Millis limit) {
    auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_shared<PlainSocket>(nullptr, executor);
    socket->stream().read_message_max(options.timings.message_limit);
    auto error = co_await open_socket(*socket, address, limit);
    if (!error.empty()) co_return error;
    co_return std::shared_ptr<RelaySocket>(socket);
}

}  // namespace zolvik::relay_beast

/*
 * Connects to a relay over TLS: builds a client TLS context, creates a TLS socket that keeps that
 * context alive, and opens it through `open_socket`, returning the socket or an error text.
 */
#include "server/relay_beast_socket.h"

namespace zolvik::relay_beast {
namespace {

// Uses the system's default trust stores plus any extra PEM certificates and requires peer
// verification. Only a failed extra load sets `error`.
std::shared_ptr<ssl::context> client_tls_context(const RelayOptions& options, std::string& error) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    context->set_default_verify_paths(ec);
    if (!options.extra_trusted_pem.empty()) {
        context->add_certificate_authority(asio::buffer(options.extra_trusted_pem), ec);
        if (ec) error = "could not load the extra trusted certificates: " + ec.message();
    }
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

}  // namespace

Task<RelayConnect> connect_tls(const Address& address, const RelayOptions& options, Millis limit) {
    std::string context_error;
    auto context = client_tls_context(options, context_error);
    if (!context_error.empty()) co_return context_error;
    auto executor = co_await asio::this_coro::executor;
    // The socket keeps the shared context alive while its TLS stream uses it by reference.
    auto socket = std::make_shared<TlsSocket>(context, executor, *context);
    socket->stream().read_message_max(options.timings.message_limit);
    auto error = co_await open_socket(*socket, address, limit);
    if (!error.empty()) co_return error;
    co_return std::shared_ptr<RelaySocket>(socket);
}

}  // namespace zolvik::relay_beast

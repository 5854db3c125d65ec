#include "server/relay_socket.h"

#include <boost/url/parse.hpp>

#include "server/relay_beast_socket.h"

namespace zolvik {
namespace {

using relay_beast::Address;

std::variant<Address, std::string> parse_address(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return "not a relay address: " + parsed.error().message();
    Address out;
    auto scheme = parsed->scheme_id();
    if (scheme == boost::urls::scheme::wss)
        out.tls = true;
    else if (scheme != boost::urls::scheme::ws)
        return "unsupported scheme \"" + std::string(parsed->scheme()) + "\"";
    out.host = std::string(parsed->host_address());
    if (out.host.empty()) return std::string("the relay address has no host");
    out.port = parsed->has_port() ? std::string(parsed->port()) : std::string(out.tls ? "443" : "80");
    out.host_header = std::string(parsed->encoded_host_and_port());
    out.target = std::string(parsed->encoded_target());
    if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");
    return out;
}

}  // namespace

Task<RelayConnect> connect_relay_socket(std::string url, const RelayOptions& options, Millis limit) {
    auto parsed = parse_address(url);
    if (auto* error = std::get_if<std::string>(&parsed)) co_return *error;
    const auto& address = std::get<Address>(parsed);
    if (address.tls) co_return co_await relay_beast::connect_tls(address, options, limit);
    co_return co_await relay_beast::connect_plain(address, options, limit);
}

}  // namespace zolvik

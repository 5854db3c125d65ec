#include "server/device_token.h"

#include <boost/url/parse.hpp>

#include "platform/credential_store.h"

namespace zolvik {

std::string keychain_account(std::string_view server) {
    auto parsed = boost::urls::parse_uri(server);
    if (!parsed || !parsed->has_authority() || parsed->host().empty()) return std::string(server);
    std::string account = parsed->host();
    if (parsed->has_port()) {
        auto scheme = parsed->scheme();
        auto port = parsed->port_number();
        bool is_default = (scheme == "https" && port == 443) || (scheme == "http" && port == 80) ||
                          (scheme == "wss" && port == 443) || (scheme == "ws" && port == 80);
        if (!is_default && !parsed->port().empty()) account += ":" + std::string(parsed->port());
    }
    return account;
}

bool accepted_device_token(std::string_view value) {
    return value.size() >= kDeviceTokenPrefix.size() && value.starts_with(kDeviceTokenPrefix);
}

std::optional<std::string> read_device_token(App& app, std::string_view server) {
    if (!app.credentials) return std::nullopt;
    auto stored = app.credentials->get_password(kAppIdentifier, keychain_account(server));
    if (!stored || !stored.value() || !accepted_device_token(*stored.value())) return std::nullopt;
    return *stored.value();
}

}  // namespace zolvik

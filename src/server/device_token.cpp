/*
 * Keeps each server's device token in the platform credential store, under an account name derived
 * from the server address. A stored value is read back only when it carries the token prefix.
 * Forgetting a token clears it from the store and from the controller, then publishes the
 * signed-out account. sign_out_task revokes the token on the server before forgetting it locally.
 */
#include "server/device_token.h"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>

#include "state/controller.h"
#include "platform/credential_store.h"
#include "server/api_client.h"
#include "server/endpoints.h"

namespace zolvik {

std::string keychain_account(std::string_view server) {
    auto parsed = boost::urls::parse_uri(server);
    // Text that is not a URI with a host is used unchanged as the account, so even such an address
    // maps to one entry.
    if (!parsed || !parsed->has_authority() || parsed->host().empty()) return std::string(server);
    std::string account = parsed->host();
    std::transform(account.begin(), account.end(), account.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (parsed->has_port() && !parsed->port().empty()) {
        std::string scheme = parsed->scheme();
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // A port that does not fit 16 bits makes the address unusable as a URL.
        std::string_view digits = parsed->port();
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        if (digits.size() > 5 || std::stoul(std::string(digits)) > 65535) return std::string(server);
        auto port = static_cast<std::uint16_t>(std::stoul(std::string(digits)));
        bool is_default = ((scheme == "https" || scheme == "wss") && port == 443) ||
                          ((scheme == "http" || scheme == "ws") && port == 80);
        if (!is_default) account += ":" + std::to_string(port);
    }
    return account;
}

bool accepted_device_token(std::string_view value) {
    return value.size() >= kDeviceTokenPrefix.size() && value.starts_with(kDeviceTokenPrefix);
}

Result<std::optional<std::string>> TokenEntry::get() const { return store_->get_password(kAppIdentifier, account_); }

Result<void> TokenEntry::set(std::string_view token) const {
    return store_->set_password(kAppIdentifier, account_, token);
}

Result<void> TokenEntry::remove() const { return store_->delete_password(kAppIdentifier, account_); }

std::optional<TokenEntry> token_entry(App& app, std::string_view server) {
    if (!app.credentials) return std::nullopt;
    return TokenEntry(*app.credentials, keychain_account(server));
}

std::optional<std::string> read_device_token(App& app, std::string_view server) {
    auto entry = token_entry(app, server);
    if (!entry) return std::nullopt;
    auto stored = entry->get();
    // A store error, a missing entry and a value without the prefix all give nothing.
    if (!stored || !stored.value() || !accepted_device_token(*stored.value())) return std::nullopt;
    return *stored.value();
}

void forget_device_token(Controller& ctl) {
    auto server = ctl.snapshot_locked().server;
    // The result of remove is dropped, so the controller is signed out even when the store refuses
    // the deletion.
    if (auto entry = token_entry(ctl.application(), server)) (void)entry->remove();
    ctl.set_device_token(std::nullopt);
    ctl.publish([](Snapshot& s) { s.account.reset(); });
}

Task<void> sign_out_task(std::shared_ptr<Controller> ctl) {
    // The outcome of the revocation is ignored, so the local token is forgotten even when the
    // server cannot be reached.
    co_await revoke_token(api_client_from_state(*ctl));
    forget_device_token(*ctl);
}

}  // namespace zolvik

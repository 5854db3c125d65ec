#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "state/app.h"
#include "runtime/result.h"
#include "runtime/runtime.h"

namespace zolvik {

class Controller;

//! Every device token the server hands out begins with this prefix.
inline constexpr std::string_view kDeviceTokenPrefix = ZOLVIK_TOKEN_PREFIX;

//! The credential store account for a server address: its host in lower case, with ":" and the port only
//! when the address names a port other than its scheme's default; the text itself when it is not a URL.
std::string keychain_account(std::string_view server);

//! A stored value counts as a device token only with the prefix.
bool accepted_device_token(std::string_view value);

//! The credential store entry that keeps the device token of one server.
class TokenEntry {
public:
    TokenEntry(platform::CredentialStore& store, std::string account) : store_(&store), account_(std::move(account)) {}
    const std::string& account() const { return account_; }
    Result<std::optional<std::string>> get() const;
    Result<void> set(std::string_view token) const;
    Result<void> remove() const;

private:
    platform::CredentialStore* store_;
    std::string account_;
};

//! The entry for a server, under the application's identifier as the service; nothing when there is no
//! credential store (callers then skip their step silently).
std::optional<TokenEntry> token_entry(App& app, std::string_view server);

//! Reads the device token for a server from the credential store; nothing on a missing entry, a value
//! without the prefix, or any store error. Logs nothing and deletes nothing.
std::optional<std::string> read_device_token(App& app, std::string_view server);

//! Deletes the stored token of the current server (failures ignored), clears the controller's token, then
//! publishes the signed-out account.
void forget_device_token(Controller& ctl);

//! Tells the server to revoke the token (outcome dropped), then forgets it locally.
Task<void> sign_out_task(std::shared_ptr<Controller> ctl);

}  // namespace zolvik

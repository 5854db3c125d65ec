#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"

namespace zolvik {

//! Every device token the server hands out begins with this prefix.
inline constexpr std::string_view kDeviceTokenPrefix = ZOLVIK_TOKEN_PREFIX;

//! The credential store account for a server address: its host, with ":" and the port only when the
//! address names a port other than its scheme's default; the text itself when it is not a URL.
std::string keychain_account(std::string_view server);

//! A stored value counts as a device token only with the prefix.
bool accepted_device_token(std::string_view value);

//! Reads the device token for a server from the credential store; nothing on a missing entry, a value
//! without the prefix, or any store error. Logs nothing and deletes nothing.
std::optional<std::string> read_device_token(App& app, std::string_view server);

}  // namespace zolvik

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "state/app.h"
#include "runtime/result.h"

namespace zolvik {

//! The restart exit code: the largest signed 32-bit value.
inline constexpr int kRestartExitCode = 0x7fffffff;

//! The server address: ZOLVIK_SERVER when set and not blank (untrimmed), else the settings' server
//! (even blank), else the default; then every trailing "/" removed.
std::string resolve_server(std::optional<std::string_view> env_value, const std::optional<std::string>& settings_server,
                           std::string_view default_server);

//! Runs once on the main thread while the application is built. `env_server` is ZOLVIK_SERVER as read
//! by the caller (nothing when unset or not valid text).
Result<void> setup(const AppHandle& app, std::optional<std::string> env_server);

//! An exit request, with or without a code. Answers true to let it through.
bool on_exit_requested(const AppHandle& app, std::optional<int> code);

}  // namespace zolvik

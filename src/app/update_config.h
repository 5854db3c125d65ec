#pragma once

#include <string_view>

#include "platform/update_service.h"

namespace zolvik {

//! The feed's path and query on the default server; the updater fills in the three placeholders.
inline constexpr std::string_view kUpdateFeedPath =
    "/api/desktop/update?target={{target}}&arch={{arch}}&current_version={{current_version}}";
inline constexpr std::string_view kUpdateTarget = "linux";
inline constexpr std::string_view kUpdateArch = "x86_64";

//! The updater's settings for a program whose built-in server is `default_server`: that server's feed,
//! the release key the program was built with, signatures that must state their version, and this
//! program's version as the current one.
platform::UpdateFeedSettings update_feed_settings(std::string_view default_server);

}  // namespace zolvik

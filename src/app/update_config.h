#pragma once

#include <string_view>

#include "platform/update_service.h"

namespace zolvik {

//! The feed's path and query on the default server; the updater fills in the three placeholders.
inline constexpr std::string_view kUpdateFeedPath =
    "/api/desktop/update?target={{target}}&arch={{arch}}&current_version={{current_version}}";
inline constexpr std::string_view kUpdateTarget = "linux";
//! The processor this program was built for, in the feed's names: a package for any other processor
//! would be turned away by the install's machine check, so the feed is asked for this one's.
inline constexpr std::string_view kUpdateArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "i686";
#elif defined(__arm__)
    "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
#error "no update feed name for this processor"
#endif

//! The updater's settings for a program whose built-in server is `default_server`: that server's feed,
//! the release key the program was built with, signatures that must state their version, and this
//! program's version as the current one.
platform::UpdateFeedSettings update_feed_settings(std::string_view default_server);

}  // namespace zolvik

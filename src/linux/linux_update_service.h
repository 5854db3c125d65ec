#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/update_service.h"

namespace zolvik::platform {

//! The running executable's path as the system names it now. Read it once at start: after an update
//! swaps the bundle, the same path names the new program while the running one has moved away.
Result<std::filesystem::path> read_running_executable();

//! The self-update service: the feed and packages over HTTP(S) with libcurl on the blocking pool,
//! Ed25519 signatures checked with OpenSSL before anything is unpacked, and the bundle replaced by
//! unpacking beside it and swapping with a rename. `executable` is the program's path as read at
//! start (an error when it could not be read).
std::unique_ptr<UpdateService> make_linux_update_service(UpdateFeedSettings settings,
                                                         Result<std::filesystem::path> executable);

}  // namespace zolvik::platform

#pragma once

#include <filesystem>
#include <string_view>

#include "runtime/result.h"

namespace zolvik::platform {

// The installed program is a bundle folder whose name ends in ".app" ("Zolvik.app"), holding the
// executable at "bin/zolvik". A release package is a gzip-compressed tar of the bundle's contents
// (paths relative to the bundle, "./" allowed).

//! Where the executable sits inside a bundle.
inline constexpr std::string_view kBundleExecutable = "bin/zolvik";

//! Unpacks `package` into a new folder beside `bundle`, checks that it holds `executable` (a path
//! relative to the bundle), and swaps it in with a rename. Until the swap the old bundle is untouched;
//! after it the old contents are removed. Entries that would land outside the new folder (absolute
//! paths, "..", links pointing out, hard links) refuse the whole package, and so does an ELF program
//! built for another machine than the running one.
Result<void> install_bundle(std::string_view package, const std::filesystem::path& bundle,
                            const std::filesystem::path& executable);

}  // namespace zolvik::platform

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "linux/gtk_shell.h"
#include "runtime/result.h"

namespace zolvik {
struct EmbeddedAsset;
}

namespace zolvik::platform {

//! Decompresses one table entry; an error when the stream is damaged or its size is not the recorded one.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

//! The page file at `path` from the embedded table, decompressed, with its content type.
std::optional<PageAsset> embedded_page(std::string_view path);

//! The shell's options for the program's own pages: the embedded table, its policy with the pages'
//! script hashes, the version and the pages' rights to the shell's own commands.
GtkShellOptions embedded_shell_options();

}  // namespace zolvik::platform

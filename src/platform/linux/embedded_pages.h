#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/gtk_shell.h"
#include "runtime/result.h"

namespace zolvik {
struct EmbeddedAsset;
}

namespace zolvik::platform {

//! Decompresses one table entry; an error when the stream is damaged or its size is not the recorded one.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

//! The page file at `path` from the embedded table, decompressed, with its content type.
std::optional<PageAsset> embedded_page(std::string_view path);

}  // namespace zolvik::platform

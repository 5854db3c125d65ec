#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zolvik {

//! One page file built into the program: its path from the pages' origin ("/popover.html"), its bytes
//! as one Brotli stream and the size it has once decompressed.
struct EmbeddedAsset {
    std::string_view path;
    std::span<const std::uint8_t> compressed;
    std::size_t served_size;
};

//! The table generated from the page build at build time, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

//! One policy hash source ("'sha256-…'") for each script module in the table.
std::span<const std::string_view> embedded_script_hashes();

//! The asset with exactly this path, or null.
const EmbeddedAsset* find_embedded_asset(std::string_view path);

//! The content type served for a path, from its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace zolvik

/*
 * Serves the program's pages from a compiled-in table of Brotli-compressed files. It also wires
 * that lookup, with the matching script-hash policy, into the GTK shell's options.
 */
#include "linux/embedded_pages.h"

#include <brotli/decode.h>

#include "app/app_config.h"
#include "app/embedded_assets.h"
#include "runtime/log.h"

namespace zolvik::platform {

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
    // The buffer is sized to the recorded size. size goes in as the room available and comes back
    // as the bytes written, so a shorter stream and one needing more room both count as damage.
    std::string out(asset.served_size, '\0');
    std::size_t size = out.size();
    auto status = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || size != asset.served_size)
        return make_error(std::string("damaged page file ") + std::string(asset.path));
    return out;
}

std::optional<PageAsset> embedded_page(std::string_view path) {
    const auto* asset = find_embedded_asset(path);
    if (!asset) return std::nullopt;
    auto body = decompress_asset(*asset);
    // A missing file and a damaged one both give nothing; only the damaged one is logged.
    if (!body) {
        log::target("zolvik_desktop_lib::shell")->error("[zolvik/shell] {}", body.error());
        return std::nullopt;
    }
    return PageAsset{std::move(body).value(), std::string(content_type_for(path))};
}

GtkShellOptions embedded_shell_options() {
    GtkShellOptions options;
    options.assets = embedded_page;
    options.content_security_policy = content_security_policy(embedded_script_hashes());
    options.version = kAppVersion;
    options.shell_command_allowed = shell_command_allowed;
    options.tray_window_label = "popover";
    return options;
}

}  // namespace zolvik::platform

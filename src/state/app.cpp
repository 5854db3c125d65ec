/*
 * Resolves the configuration and data folders by joining the host's base folder with the
 * identifier. It gives nothing when the host or that base is missing.
 */
#include "state/app.h"

#include "platform/host_info.h"

namespace zolvik {

std::optional<std::filesystem::path> App::config_dir() const {
    if (!host) return std::nullopt;
    auto base = host->config_home();
    if (!base) return std::nullopt;
    return *base / kAppIdentifier;
}

std::optional<std::filesystem::path> App::data_dir() const {
    if (!host) return std::nullopt;
    auto base = host->data_home();
    if (!base) return std::nullopt;
    return *base / kAppIdentifier;
}

}  // namespace zolvik

#include "app/update_config.h"

#include "app/app_config.h"

namespace zolvik {

platform::UpdateFeedSettings update_feed_settings(std::string_view default_server) {
    platform::UpdateFeedSettings settings;
    settings.endpoint = std::string(default_server) + std::string(kUpdateFeedPath);
    // A build setting, so another deployment signs with its own key without a code change.
    settings.public_key = ZOLVIK_UPDATE_PUBKEY;
    settings.require_signed_version = true;
    settings.target = kUpdateTarget;
    settings.arch = kUpdateArch;
    settings.current_version = kAppVersion;
    return settings;
}

}  // namespace zolvik

#pragma once

#include "platform/host_info.h"

namespace zolvik::platform {

//! The computer's pretty host name and the XDG configuration and data folders.
class XdgHostInfo : public HostInfo {
public:
    std::optional<std::string> computer_name() override;
    std::optional<std::filesystem::path> config_home() override;
    std::optional<std::filesystem::path> data_home() override;
};

}  // namespace zolvik::platform

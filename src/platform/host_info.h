#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zolvik::platform {

//! Facts about this computer and the user's folders.
class HostInfo {
public:
    virtual ~HostInfo() = default;
    //! The computer's friendly name, when it has one.
    virtual std::optional<std::string> computer_name() = 0;
    //! The user's configuration and data folders (not yet joined with the application identifier).
    virtual std::optional<std::filesystem::path> config_home() = 0;
    virtual std::optional<std::filesystem::path> data_home() = 0;
};

}  // namespace zolvik::platform

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/geometry.h"

namespace zolvik::platform {
class Shell;
class CredentialStore;
class Permissions;
class HostInfo;
class AudioHost;
class ScreenSource;
class UpdateService;
}  // namespace zolvik::platform

namespace zolvik {

class Controller;
class ShellWindows;
struct SessionEnv;

//! The application's identifier: the folder name under the user's configuration and data folders, and
//! the credential store's service name.
inline constexpr const char* kAppIdentifier = "io.zolvik.desktop";
inline constexpr const char* kProductName = "Zolvik";

//! The process-wide one-byte flags and counters the shell and the session share. They live as long as
//! the application handle, so every test gets fresh ones.
struct ProcessFlags {
    std::atomic<std::uint8_t> quit_under_way{0};
    std::atomic<std::uint8_t> relaunch_under_way{0};
    std::atomic<std::uint8_t> last_phase_was_countdown{0};
    std::atomic<std::uint8_t> account_refresh_running{0};
    std::atomic<std::uint8_t> popover_menu_open{0};
    //! Whether the popover has had the focus since it was last shown.
    std::atomic<std::uint8_t> popover_focused{0};
    std::atomic<std::uint64_t> popover_generation{0};
    std::atomic<std::uint64_t> notice_generation{0};
    std::atomic<std::uint64_t> prompt_generation{0};
    std::atomic<std::uint64_t> screen_check_generation{0};
    std::atomic<std::uint8_t> left_while_screen_pending{0};
    //! Whether this run has logged that a window could not be kept out of screen sharing.
    std::atomic<std::uint8_t> sharing_refusal_logged{0};
};

//! The application handle: the platform services the portable code calls, and the registered
//! controller. Built once by the process entry (or a test) and shared by every task and handler.
struct App {
    platform::Shell* shell = nullptr;
    platform::CredentialStore* credentials = nullptr;
    platform::Permissions* permissions = nullptr;
    platform::HostInfo* host = nullptr;
    platform::AudioHost* audio = nullptr;
    platform::ScreenSource* screen = nullptr;
    platform::UpdateService* updates = nullptr;
    //! The shell's windows and indicators, installed by the shell; empty in tests of the layers below.
    ShellWindows* windows = nullptr;

    ProcessFlags flags;
    //! Where the popover was last placed from (the icon or the click); the main thread's alone.
    std::optional<platform::ShellRect> popover_anchor;
    //! How long a hidden popover lives before it is torn down; tests shorten it.
    std::chrono::milliseconds popover_teardown_delay{60000};
    //! Onboarding's timings; tests shorten them.
    std::chrono::milliseconds permission_watch_period{1000};
    std::chrono::milliseconds screen_check_delay{20000};
    std::chrono::milliseconds onboarding_popover_delay{250};
    //! The built-in server address, without a trailing "/".
    std::string default_server;
    //! The recording session's timings and parts; empty means the product's own.
    std::shared_ptr<SessionEnv> session_env;

    //! The controller registered by setup; empty before.
    std::shared_ptr<Controller> controller() const {
        std::lock_guard lock(controller_mutex_);
        return controller_;
    }
    void register_controller(std::shared_ptr<Controller> controller) {
        std::lock_guard lock(controller_mutex_);
        controller_ = std::move(controller);
    }

    //! The configuration folder joined with the identifier, or nothing when it cannot be resolved.
    std::optional<std::filesystem::path> config_dir() const;
    //! The data folder joined with the identifier, or nothing when it cannot be resolved.
    std::optional<std::filesystem::path> data_dir() const;

private:
    mutable std::mutex controller_mutex_;
    std::shared_ptr<Controller> controller_;
};

using AppHandle = std::shared_ptr<App>;

}  // namespace zolvik

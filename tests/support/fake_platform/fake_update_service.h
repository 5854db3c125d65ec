#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/update_service.h"

namespace zolvik::testing {

//! The self-update service as tests play it. Knobs and records are guarded by `mutex`. An operation
//! told to hang waits until its cancel flag is raised, then records the cancellation and fails.
class FakeUpdateService : public platform::UpdateService {
public:
    FakeUpdateService() = default;
    //! Waits (briefly) for operations still running, so none outlives the service.
    ~FakeUpdateService() override;

    Result<std::unique_ptr<platform::Updater>> build(std::chrono::milliseconds request_timeout) override;
    Result<std::filesystem::path> executable_path() override;

    std::mutex mutex;

    // Knobs.
    std::optional<std::string> build_error;
    Result<std::filesystem::path> executable = make_error("the executable's path cannot be read");
    Result<std::optional<platform::AvailableUpdate>> check_answer = std::optional<platform::AvailableUpdate>{};
    //! How many of the next checks hang.
    std::size_t hanging_checks = 0;
    Result<platform::DownloadedPackage> download_answer = platform::DownloadedPackage{};
    //! How many of the next downloads hang.
    std::size_t hanging_downloads = 0;
    Result<void> install_answer = ok();
    //! When set, the install throws this text instead of answering.
    std::optional<std::string> install_throws;

    // Records.
    std::vector<std::chrono::milliseconds> builds;
    std::size_t checks = 0;
    std::size_t downloads = 0;
    std::size_t cancelled = 0;
    std::vector<std::filesystem::path> installs;

    std::size_t checks_now();
    std::size_t downloads_now();
    std::size_t cancelled_now();
    std::size_t builds_now();
    std::vector<std::filesystem::path> installs_now();

    //! Operations started and not yet answered.
    std::atomic<int> in_flight{0};
};

//! Builds an offer of `version` over `current`.
platform::AvailableUpdate make_offer(std::string version, std::string current);

}  // namespace zolvik::testing

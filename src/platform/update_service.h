#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime/result.h"
#include "runtime/runtime.h"

namespace zolvik::platform {

//! Set by whoever drops a check or a download; the transfer behind it ends soon after and its answer
//! is thrown away.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

//! Where and how the updater asks: the feed address (with the placeholders {{target}}, {{arch}} and
//! {{current_version}}), the key every release must be signed with (base64 key text), and whether a
//! signature must state the version it was made for.
struct UpdateFeedSettings {
    //! The most a package may weigh; a larger download is stopped and refused (256 MiB).
    static constexpr std::size_t kPackageByteLimit = 256u << 20;

    std::string endpoint;
    std::string public_key;
    bool require_signed_version = true;
    std::string target;
    std::string arch;
    std::string current_version;
    std::size_t package_byte_limit = kPackageByteLimit;
};

//! A release the feed offers.
struct AvailableUpdate {
    //! The offered version's text, as the feed wrote it.
    std::string version;
    //! The running version's text.
    std::string current_version;
    //! Where the package is fetched from.
    std::string url;
    //! The release's signature text, as the feed gave it (base64).
    std::string signature;
};

//! A package whose signature was verified against the built-in key for `version`.
struct DownloadedPackage {
    std::string version;
    std::string signature;
    std::string bytes;
};

//! One configured updater: the feed, the key and the request time-out.
class Updater {
public:
    virtual ~Updater() = default;

    //! Asks the feed. Nothing when no release is offered, an error text when the feed could not be read.
    virtual Task<Result<std::optional<AvailableUpdate>>> check(CancelFlag cancel) = 0;

    //! Fetches the package and verifies its signature before answering; a package that does not verify
    //! (another key, another version, changed bytes, no stated version) or is larger than the settings'
    //! limit is an error.
    virtual Task<Result<DownloadedPackage>> download(AvailableUpdate update, CancelFlag cancel) = 0;

    //! Blocking: unpacks the package beside `bundle` and swaps it in, so a failure leaves the old bundle
    //! in place. Run it on the blocking pool.
    virtual Result<void> install(const DownloadedPackage& package, const std::filesystem::path& bundle) = 0;
};

//! The platform's self-update service.
class UpdateService {
public:
    virtual ~UpdateService() = default;

    //! Builds an updater whose every request ends after `request_timeout`.
    virtual Result<std::unique_ptr<Updater>> build(std::chrono::milliseconds request_timeout) = 0;

    //! The running executable's path.
    virtual Result<std::filesystem::path> executable_path() = 0;
};

}  // namespace zolvik::platform

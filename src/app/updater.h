#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "runtime/runtime.h"

namespace zolvik {

class Controller;

//! The updater's log target.
inline constexpr const char* kUpdaterTarget = "zolvik_desktop_lib::updater";

//! The updater loop's durations. The defaults are the product's; tests shorten them.
struct UpdaterTimings {
    //! From the task's start to the first check.
    Millis first_check{30'000};
    //! Between passes, counted from the end of a pass.
    Millis period{21'600'000};
    //! How often a busy program is looked at again before a check, a download or an install.
    Millis busy_step{60'000};
    //! How often the watcher looks for a recording during a check or a download.
    Millis watch_step{500};
    //! How long one check may take.
    Millis check_limit{60'000};
    //! The time-out the update service gets for each of its requests.
    Millis request_timeout{600'000};
};

//! A version read by `split_version`.
struct VersionParts {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    bool pre_release = false;
    bool operator==(const VersionParts&) const = default;
};

//! Reads "MAJOR.MINOR.PATCH", trimmed, with an optional pre-release ("-...", which sets the flag) and
//! build metadata ("+...", ignored). Nothing when the text is not such a version.
std::optional<VersionParts> split_version(std::string_view text);

//! One dot-separated part of a version core: ASCII digits, no leading zero unless exactly "0", within
//! 64 bits.
std::optional<std::uint64_t> parse_version_number(std::string_view part);

//! True only when both versions read and the offered one is newer: a greater (major, minor, patch), or
//! the same three with the running one a pre-release and the offered one not.
bool is_newer_version(std::string_view offered, std::string_view running);

//! True when this process may write to `path` (a path holding a NUL byte never can).
bool is_install_location_writable(const std::filesystem::path& path);

//! The bundle the executable at `executable` belongs to: the nearest path, walking up from the
//! executable itself, whose extension is exactly "app"; it must exist and have a parent, and both must
//! be writable. Nothing otherwise.
std::optional<std::filesystem::path> find_install_bundle(const std::filesystem::path& executable);

//! True while the phase is countdown, starting, recording or finishing, or the outbox is sending.
bool updater_sees_busy(Controller& ctl);

//! The background updater: checks the feed, downloads and installs a newer release when the program is
//! not busy, and publishes `update` once one is installed. Ends only after a successful install.
Task<void> run_updater(std::shared_ptr<Controller> ctl, UpdaterTimings timings = {});

}  // namespace zolvik

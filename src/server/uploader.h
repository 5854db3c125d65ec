#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "runtime/runtime.h"
#include "runtime/sync.h"
#include "server/api_client.h"

namespace zolvik {

//! The uploader's limits and timings. Tests shorten the durations; the defaults are the product's.
struct UploaderTimings {
    //! Posts of one recording in flight at once.
    std::size_t permits = 2;
    std::uint32_t attempts = 4;
    //! The pause after failed attempt k is this times 2 to the power k (400, 800, 1600, 3200 ms).
    Millis first_pause{400};
    Millis drain_deadline{20000};
    Millis drain_poll{100};
    std::uint32_t drain_passes = 3;
};

//! The per-recording segment uploader: numbers each segment, keeps it on disk, posts it (two at a time,
//! with retries) and tracks which segments the server has.
struct Uploader {
    using OwnerReader = std::function<std::optional<std::string>()>;
    using ProgressCallback = std::function<void(std::uint32_t)>;
    using KeepFailureCallback = std::function<void(std::error_code)>;

    Uploader(ApiClient client, std::string recording_id, std::filesystem::path segment_dir, OwnerReader relay_owner,
             UploaderTimings timings)
        : client(std::move(client)),
          recording_id(std::move(recording_id)),
          segment_dir(std::move(segment_dir)),
          relay_owner(std::move(relay_owner)),
          timings(std::move(timings)),
          permits(this->timings.permits) {}

    ApiClient client;
    std::string recording_id;
    std::filesystem::path segment_dir;
    //! Reads the recording's relay-owner slot; asked afresh before every post.
    OwnerReader relay_owner;
    UploaderTimings timings;
    Semaphore permits;

    struct Sets {
        std::set<std::uint32_t> pending;  //!< numbered and not yet settled
        std::set<std::uint32_t> done;     //!< accepted by the server
        std::set<std::uint32_t> refused;  //!< refused for good
    };
    mutable std::mutex uploads_mutex;
    Sets uploads;

    //! Guards both callbacks, so those of one uploader never overlap.
    std::mutex progress_mutex;
    ProgressCallback on_progress;
    KeepFailureCallback on_keep_failure;

    std::atomic<std::uint32_t> next_seq{0};

    //! A copy of the three sets.
    Sets sets() const {
        std::lock_guard lock(uploads_mutex);
        return uploads;
    }
};

//! True when `dir`'s last component is valid UTF-8 and equal to `id`, and `id` is a recording id.
bool segment_dir_names_recording(const std::filesystem::path& dir, std::string_view id);

//! A new uploader. The directory is created when it is named by the recording id; otherwise an error is
//! logged and a directory that is never created stands in (writes then fail, posts go on from memory).
std::shared_ptr<Uploader> start_uploader(ApiClient client, std::string recording_id, std::filesystem::path dir,
                                         Uploader::OwnerReader relay_owner, UploaderTimings timings = {});

//! Replaces the progress callback; it is called with a segment's sequence number plus one once the
//! segment has been kept (or failed to be), before its post.
void install_upload_callback(Uploader& uploader, Uploader::ProgressCallback callback);

//! Replaces the callback told why a segment could not be kept on disk (its post goes on from memory).
void install_keep_failure_callback(Uploader& uploader, Uploader::KeepFailureCallback callback);

//! Numbers the segment and hands it to a task that keeps and posts it; returns at once.
void on_segment_ready(const std::shared_ptr<Uploader>& uploader, std::string bytes);

//! Writes the segment under its number (through a temporary name), calls the progress callback, then
//! posts it from memory.
Task<void> keep_segment_on_disk(std::shared_ptr<Uploader> uploader, std::uint32_t seq, std::string bytes);

//! Posts one segment with up to four attempts; without bytes the kept file is read.
Task<void> upload_segment(std::shared_ptr<Uploader> uploader, std::uint32_t seq, std::optional<std::string> bytes);

//! Waits (at most 20 s) for the posts in flight and re-sends what the server reports missing, up to
//! three rounds.
Task<void> drain_uploads(std::shared_ptr<Uploader> uploader);

//! Segments numbered but neither accepted nor refused for good.
std::uint32_t segments_left(const Uploader& uploader);

}  // namespace zolvik

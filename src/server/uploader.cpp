/*
 * Moves a recording's segments from the capture to the server. on_segment_ready numbers each
 * segment and marks it pending, keep_segment_on_disk writes it under its number and reports
 * progress, and upload_segment posts it under a permit with retries. Each post ends by moving the
 * number into done or refused, or just out of pending. drain_uploads waits for pending to empty,
 * asks the server which segments it lacks and resends those not refused, while segments_left
 * counts what is neither done nor refused. The three sets are shared under uploads_mutex and the
 * two callbacks under progress_mutex.
 */
#include "server/uploader.h"

#include <chrono>
#include <fstream>
#include <set>
#include <system_error>

#include "runtime/durable_file.h"
#include "runtime/log.h"
#include "server/endpoints.h"
#include "server/journal.h"
#include "server/kept_segment.h"
#include "server/log_targets.h"

namespace zolvik {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRefusedDirName = "io.zolvik.desktop-refused-segments";

auto uploader_log() { return log::target(kUploaderTarget); }

fs::path segment_path(const Uploader& uploader, std::uint32_t seq) { return uploader.segment_dir / std::to_string(seq); }

//! Writes to "<seq>.part", flushes it and renames, so neither a torn write nor a power loss leaves a
//! partial or empty segment under its number. Segments are the owner's alone.
std::error_code write_segment_file(const fs::path& path, const std::string& bytes) {
    // The temporary name is the final one plus ".part", e.g. 7.part for segment 7, so it sits in
    // the same directory as its target.
    fs::path part = path;
    part += ".part";
    return replace_file_durably(path, part, bytes, FileAccess::OwnerOnly);
}

// Which failures end a segment's attempts: any 4xx status but 409, e.g. 404 or 413; a 409, a 5xx
// or an error with no status is retried.
bool segment_refused_for_good(const ApiError& error) {
    return error.is_status() && error.status >= 400 && error.status <= 499 && error.status != 409;
}

}  // namespace

bool segment_dir_names_recording(const fs::path& dir, std::string_view id) {
    // An id is plain ASCII, so a last component equal to it is valid UTF-8 as well.
    return check_zolvik_id(id) && dir.filename().native() == id;
}

std::shared_ptr<Uploader> start_uploader(ApiClient client, std::string recording_id, fs::path dir,
                                         Uploader::OwnerReader relay_owner, UploaderTimings timings) {
    // Only a directory whose last component is this recording's id gets created and made private,
    // its parent first.
    if (segment_dir_names_recording(dir, recording_id)) {
        // Both the recordings' folder and this recording's are private: the names are recording ids.
        make_private_dir(dir.parent_path());
        make_private_dir(dir);
    } else {
        uploader_log()->error("[zolvik/uploader] refusing a segment directory that is not a zolvik id's");
        std::error_code ec;
        auto temp = fs::temp_directory_path(ec);
        if (ec) temp = "/tmp";
        dir = temp / kRefusedDirName / "none";
    }
    return std::make_shared<Uploader>(std::move(client), std::move(recording_id), std::move(dir),
                                      std::move(relay_owner), std::move(timings));
}

void install_upload_callback(Uploader& uploader, Uploader::ProgressCallback callback) {
    // previous is declared before the lock, so the replaced callback is destroyed after the mutex
    // is released, never while it is held.
    Uploader::ProgressCallback previous;
    std::lock_guard lock(uploader.progress_mutex);
    previous = std::exchange(uploader.on_progress, std::move(callback));
}

void install_keep_failure_callback(Uploader& uploader, Uploader::KeepFailureCallback callback) {
    // Same order as above: the old keep-failure callback is destroyed outside the lock.
    Uploader::KeepFailureCallback previous;
    std::lock_guard lock(uploader.progress_mutex);
    previous = std::exchange(uploader.on_keep_failure, std::move(callback));
}

void on_segment_ready(const std::shared_ptr<Uploader>& uploader, std::string bytes) {
    // fetch_add hands out 0, 1, 2 in arrival order, so numbers stay unique with concurrent
    // callers; the number enters pending before the task is spawned, so a drain or segments_left
    // sees it at once.
    auto seq = uploader->next_seq.fetch_add(1);
    {
        std::lock_guard lock(uploader->uploads_mutex);
        uploader->uploads.pending.insert(seq);
    }
    spawn(kUploaderTarget, keep_segment_on_disk(uploader, seq, std::move(bytes)));
}

Task<void> keep_segment_on_disk(std::shared_ptr<Uploader> uploader, std::uint32_t seq, std::string bytes) {
    auto path = segment_path(*uploader, seq);
    // bytes is captured by reference; it lives in this coroutine's frame, which stays suspended
    // until the write returns.
    auto write = [path, &bytes] { return write_segment_file(path, bytes); };
    auto written = co_await run_blocking(std::move(write));
    {
        std::lock_guard lock(uploader->progress_mutex);
        // The progress callback runs whether or not the write succeeded.
        if (uploader->on_progress) uploader->on_progress(total_through(seq));
    }
    // A set error code means the write failed: the segment is then posted from the bytes still in
    // memory, and no kept file exists for a later resend.
    if (written) {
        uploader_log()->warn("[zolvik/video] could not keep segment {} on disk: {}", seq, written.message());
        {
            std::lock_guard lock(uploader->progress_mutex);
            if (uploader->on_keep_failure) uploader->on_keep_failure(written);
        }
        co_await upload_segment(std::move(uploader), seq, std::move(bytes));
        co_return;
    }
    // From here the kept file is the segment: with the server away for long, segments waiting for a
    // permit would otherwise pile up in memory, about 300 KB for every second recorded.
    std::string().swap(bytes);
    co_await upload_segment(std::move(uploader), seq, std::nullopt);
}

Task<void> upload_segment(std::shared_ptr<Uploader> uploader, std::uint32_t seq, std::optional<std::string> bytes) {
    // Waiting here bounds the posts in flight to timings.permits; a segment waiting for a permit
    // holds only its number, or its bytes when the keep failed.
    auto permit = co_await uploader->permits.acquire();
    auto path = segment_path(*uploader, seq);
    // After the finish the outbox may be posting the same kept file; it then stays the outbox's.
    auto claim = SegmentPostClaim::take(path);
    // The claim goes before the segment leaves the pending set, so whoever sees it settled may post the
    // file again.
    auto settle = [&](std::set<std::uint32_t>* into) {
        claim.reset();
        std::lock_guard lock(uploader->uploads_mutex);
        uploader->uploads.pending.erase(seq);
        if (into) into->insert(seq);
    };
    auto leave_pending = [&] { settle(nullptr); };
    // No claim means another poster holds this file; the segment leaves pending without entering
    // done or refused.
    if (!claim) {
        uploader_log()->debug("[zolvik/video] segment {} is being posted by the outbox", seq);
        leave_pending();
        co_return;
    }
    if (!bytes) {
        auto read = [path] { return read_kept_segment(path); };
        auto kept = co_await run_blocking(std::move(read));
        // An unreadable kept file leaves the segment out of both done and refused, so
        // segments_left still counts it.
        if (!kept.ok()) {
            uploader_log()->info("[zolvik/video] segment {} is not posted: its kept file cannot be read ({})", seq,
                                 kept.error());
            leave_pending();
            co_return;
        }
        bytes = std::move(kept).value();
    }

    const auto& t = uploader->timings;
    // After each retriable failure, attempt k sleeps first_pause shifted left by k; the permit
    // stays held through the pauses, so a failing segment keeps one of the slots.
    for (std::uint32_t k = 0; k < t.attempts; ++k) {
        auto owner = uploader->relay_owner ? uploader->relay_owner() : std::nullopt;
        auto posted = co_await upload_chunk(uploader->client, uploader->recording_id, seq, *bytes, std::move(owner));
        if (posted.ok()) {
            // The kept file is removed only after the server accepted the post; a removal error is
            // ignored, as the segment counts as done either way.
            auto remove = [path] {
                std::error_code ignored;
                fs::remove(path, ignored);
                return true;
            };
            co_await run_blocking(std::move(remove));
            settle(&uploader->uploads.done);
            co_return;
        }
        const auto& error = posted.error();
        if (segment_refused_for_good(error)) {
            uploader_log()->warn("[zolvik/video] segment {} refused: {}", seq, error.text());
            settle(&uploader->uploads.refused);
            co_return;
        }
        uploader_log()->debug("[zolvik/video] segment {} attempt {}: {}", seq, k, error.text());
        co_await sleep_for(t.first_pause * (1u << k));
    }
    // When every attempt fails, the segment only leaves pending; it stays counted by
    // segments_left, and a drain may resend it from its kept file.
    leave_pending();
}

Task<void> drain_uploads(std::shared_ptr<Uploader> uploader) {
    const auto& t = uploader->timings;
    auto deadline = std::chrono::steady_clock::now() + t.drain_deadline;
    // The count is taken once, so segments numbered after the drain starts are not asked about.
    auto n = uploader->next_seq.load();
    for (std::uint32_t pass = 0; pass < t.drain_passes; ++pass) {
        for (;;) {
            bool idle = false;
            {
                std::lock_guard lock(uploader->uploads_mutex);
                idle = uploader->uploads.pending.empty();
            }
            // Each pass first waits, polling every drain_poll, until no post is pending or the
            // single overall deadline passes.
            if (idle || std::chrono::steady_clock::now() >= deadline) break;
            co_await sleep_for(t.drain_poll);
        }
        // With nothing numbered there is nothing to ask; past the deadline the drain ends even
        // with posts still pending.
        if (std::chrono::steady_clock::now() >= deadline || n == 0) co_return;

        auto missing = co_await ask_missing_segments(uploader->client, uploader->recording_id, n);
        if (!missing.ok()) {
            uploader_log()->warn("[zolvik/video] could not ask which segments are missing: {}", missing.error().text());
            co_return;
        }
        std::vector<std::uint32_t> resend;
        {
            std::lock_guard lock(uploader->uploads_mutex);
            // Refused segments are never resent, even when the server reports them missing.
            for (auto seq : missing.value())
                if (!uploader->uploads.refused.count(seq)) resend.push_back(seq);
        }
        if (resend.empty()) co_return;

        uploader_log()->info("[zolvik/video] resending {} segment(s)", resend.size());
        for (auto seq : resend) {
            {
                std::lock_guard lock(uploader->uploads_mutex);
                // Marking them pending before spawning makes the next pass wait for these resends.
                uploader->uploads.pending.insert(seq);
            }
            spawn(kUploaderTarget, upload_segment(uploader, seq, std::nullopt));
        }
    }
}

std::uint32_t segments_left(const Uploader& uploader) {
    std::lock_guard lock(uploader.uploads_mutex);
    // Signed arithmetic keeps the subtraction from wrapping: e.g. 10 numbered, 7 done and 2
    // refused leave 1, and a negative result is reported as 0.
    auto numbered = static_cast<std::int64_t>(uploader.next_seq.load());
    auto left = numbered - static_cast<std::int64_t>(uploader.uploads.done.size()) -
                static_cast<std::int64_t>(uploader.uploads.refused.size());
    return left > 0 ? static_cast<std::uint32_t>(left) : 0;
}

}  // namespace zolvik

/*
 * Provides an in-memory relay link and segment uploader for recordings, and the factory that hands
 * them out. FakeRelay records audio offsets, picture counts and finish calls, and lets a test send
 * relay events and owner reports. FakeUploader writes each segment to a file named by its sequence
 * number and posts it with upload_chunk, unless a test held that number, while tracking pending
 * and uploaded numbers. FakeRecordingParts builds one of each, or the live version when live_relay
 * or live_uploader is set, and keeps the latest fake so a test can reach it.
 */
#include "support/fake_platform/fake_recording_parts.h"

#include <cerrno>
#include <fstream>

#include "server/endpoints.h"
#include "session/live_relay.h"
#include "session/live_session.h"

namespace zolvik::testing {

FakeRelay::FakeRelay(std::shared_ptr<Channel<RelayEvent>> events, std::optional<std::string> owner,
                     std::function<void(const std::string&)> on_owner)
    : events_(std::move(events)), owner_(std::move(owner)), on_owner_(std::move(on_owner)) {}

// Closing the channel here ends its readers even when finish() was never called.
FakeRelay::~FakeRelay() { events_->close(); }

// The samples are dropped; only the offset is recorded.
void FakeRelay::push_audio(std::span<const std::int16_t>, std::uint64_t offset_ms) {
    std::lock_guard lock(mutex_);
    offsets_.push_back(offset_ms);
}

void FakeRelay::push_picture(std::vector<std::uint8_t>) {
    std::lock_guard lock(mutex_);
    ++pictures_;
}

std::size_t FakeRelay::pictures() const {
    std::lock_guard lock(mutex_);
    return pictures_;
}

Task<void> FakeRelay::finish(std::optional<std::uint64_t> click_to_finish_ms, Millis) {
    {
        std::lock_guard lock(mutex_);
        // Records each finish call's click-to-finish value; the second parameter is ignored.
        finishes_.push_back(click_to_finish_ms);
    }
    // The relay task ends after its finish: its event channel closes.
    events_->close();
    co_return;
}

Task<std::optional<std::string>> FakeRelay::current_owner() {
    std::lock_guard lock(mutex_);
    co_return owner_;
}

void FakeRelay::send(RelayEvent event) { events_->try_send(std::move(event)); }

void FakeRelay::report_owner(const std::string& token) {
    {
        std::lock_guard lock(mutex_);
        owner_ = token;
    }
    // The callback runs after the lock is released, so it can call back into the relay.
    on_owner_(token);
}

std::size_t FakeRelay::audio_frames() const {
    std::lock_guard lock(mutex_);
    return offsets_.size();
}

std::vector<std::uint64_t> FakeRelay::audio_offsets() const {
    std::lock_guard lock(mutex_);
    return offsets_;
}

std::vector<std::optional<std::uint64_t>> FakeRelay::finishes() const {
    std::lock_guard lock(mutex_);
    return finishes_;
}

FakeUploader::FakeUploader(ApiClient api, std::string id, std::filesystem::path dir,
                           std::shared_ptr<RelayOwnerSlot> owner, Millis drain_limit)
    : api_(std::move(api)), id_(std::move(id)), dir_(std::move(dir)), owner_(std::move(owner)),
      drain_limit_(drain_limit) {}

void FakeUploader::install_progress(std::function<void(std::uint32_t)> callback) {
    std::lock_guard lock(mutex_);
    progress_ = std::move(callback);
}

void FakeUploader::install_keep_failure(std::function<void(std::error_code)> callback) {
    std::lock_guard lock(mutex_);
    keep_failure_ = std::move(callback);
}

void FakeUploader::on_segment_ready(std::vector<std::uint8_t> bytes) {
    std::uint32_t seq = 0;
    bool held = false;
    {
        // Numbered under the lock, so that hold_next never races a segment that is arriving.
        std::lock_guard lock(mutex_);
        seq = next_seq_.fetch_add(1);
        // A held number is one that hold_next picked before this segment arrived.
        held = held_.count(seq) != 0;
    }
    std::string data(bytes.begin(), bytes.end());
    std::error_code ignored;
    std::filesystem::create_directories(dir_, ignored);
    // The file is named by the sequence number; kept is true only if opening, writing and flushing
    // all succeeded.
    bool kept = static_cast<bool>(std::ofstream(dir_ / std::to_string(seq), std::ios::binary) << data << std::flush);
    // errno is read at once after the failed write; a kept file gives the zero error code.
    std::error_code why(kept ? 0 : errno, std::generic_category());
    {
        std::lock_guard lock(mutex_);
        // Progress reports how many segments have been numbered: the first segment, number 0,
        // reports 1.
        if (progress_) progress_(seq + 1);
        if (!kept && keep_failure_) keep_failure_(why);
        // Held segments also become pending, so drain() waits on them until its limit runs out.
        pending_.insert(seq);
    }
    // The upload runs as its own task; a held segment stays on disk and is never posted.
    if (!held) spawn("test::uploader", post(seq, std::move(data)));
}

Task<void> FakeUploader::post(std::uint32_t seq, std::string bytes) {
    // The owner is read when the post starts, not when the segment arrived.
    auto sent = co_await upload_chunk(api_, id_, seq, std::move(bytes), owner_->get());
    std::lock_guard lock(mutex_);
    // A segment leaves pending whether or not the upload worked; only successful ones count as
    // done.
    pending_.erase(seq);
    if (sent.ok()) done_.insert(seq);
}

Task<void> FakeUploader::drain() {
    // Polls every 10 ms and returns either when nothing is pending or when drain_limit_ has
    // passed, pending or not.
    auto until = std::chrono::steady_clock::now() + drain_limit_;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty()) co_return;
        }
        if (std::chrono::steady_clock::now() >= until) co_return;
        co_await sleep_for(Millis(10));
    }
}

std::uint32_t FakeUploader::segments_left() const {
    std::lock_guard lock(mutex_);
    auto n = next_seq_.load();
    // Numbered minus uploaded: 5 numbered and 3 uploaded leave 2; the guard yields 0 instead of
    // wrapping below zero.
    return n > done_.size() ? n - static_cast<std::uint32_t>(done_.size()) : 0;
}

std::uint32_t FakeUploader::hold_next() {
    std::lock_guard lock(mutex_);
    // The next number to be handed out, so the next segment to arrive is held.
    auto seq = next_seq_.load();
    held_.insert(seq);
    return seq;
}

std::shared_ptr<RelayLink> FakeRecordingParts::start_relay(const std::string& server, const std::string& ws_audio_path,
                                                           std::shared_ptr<Channel<RelayEvent>> events,
                                                           std::optional<std::string> owner,
                                                           std::function<void(const std::string&)> on_owner) {
    // A live relay is returned as is and not stored, so relay() keeps answering the last fake.
    if (live_relay) return start_live_relay(server, ws_audio_path, std::move(events), std::move(owner), std::move(on_owner));
    auto relay = std::make_shared<FakeRelay>(std::move(events), std::move(owner), std::move(on_owner));
    relay->server = server;
    relay->ws_audio_path = ws_audio_path;
    std::lock_guard lock(mutex_);
    // Each new relay replaces the previous one as what relay() answers.
    relay_ = relay;
    return relay;
}

std::shared_ptr<SegmentUploader> FakeRecordingParts::start_uploader(const ApiClient& api, const std::string& id,
                                                                    const std::filesystem::path& dir,
                                                                    std::shared_ptr<RelayOwnerSlot> owner) {
    // The live uploader comes from the default parts and is not stored in uploader_.
    if (live_uploader) return default_recording_parts().start_uploader(api, id, dir, std::move(owner));
    auto uploader = std::make_shared<FakeUploader>(api, id, dir, std::move(owner), drain_limit);
    std::lock_guard lock(mutex_);
    uploader_ = uploader;
    return uploader;
}

std::shared_ptr<FakeRelay> FakeRecordingParts::relay() const {
    std::lock_guard lock(mutex_);
    return relay_;
}
std::shared_ptr<FakeUploader> FakeRecordingParts::uploader() const {
    std::lock_guard lock(mutex_);
    return uploader_;
}
}  // namespace zolvik::testing

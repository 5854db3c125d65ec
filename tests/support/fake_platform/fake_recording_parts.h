#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/api_client.h"
#include "session/recording_parts.h"

namespace zolvik::testing {

//! A relay that keeps what the recording hands it. The test plays the relay's side: events, the owner
//! callback and the end of the task (closing the event channel).
class FakeRelay final : public RelayLink {
public:
    FakeRelay(std::shared_ptr<Channel<RelayEvent>> events, std::optional<std::string> owner,
              std::function<void(const std::string&)> on_owner);
    ~FakeRelay() override;

    void push_audio(std::span<const std::int16_t> samples, std::uint64_t offset_ms) override;
    void push_picture(std::vector<std::uint8_t> jpeg) override;
    Task<void> finish(std::optional<std::uint64_t> click_to_finish_ms, Millis limit) override;
    Task<std::optional<std::string>> current_owner() override;

    //! Sends an event to the recording, as the relay task would.
    void send(RelayEvent event);
    //! The relay learned an owner token.
    void report_owner(const std::string& token);

    std::size_t audio_frames() const;
    std::size_t pictures() const;
    std::vector<std::uint64_t> audio_offsets() const;
    //! The click-to-finish value of each finish command (nothing for one without a value).
    std::vector<std::optional<std::uint64_t>> finishes() const;

    std::string server;
    std::string ws_audio_path;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Channel<RelayEvent>> events_;
    std::optional<std::string> owner_;
    std::function<void(const std::string&)> on_owner_;
    std::vector<std::uint64_t> offsets_;
    std::size_t pictures_ = 0;
    std::vector<std::optional<std::uint64_t>> finishes_;
};

//! An uploader that numbers segments, keeps them on disk and posts each once to the server with the
//! real endpoint; the drain waits (bounded) for the posts in flight.
class FakeUploader final : public SegmentUploader {
public:
    FakeUploader(ApiClient api, std::string id, std::filesystem::path dir, std::shared_ptr<RelayOwnerSlot> owner,
                 Millis drain_limit);

    void install_progress(std::function<void(std::uint32_t)> callback) override;
    void install_keep_failure(std::function<void(std::error_code)> callback) override;
    void on_segment_ready(std::vector<std::uint8_t> bytes) override;
    Task<void> drain() override;
    std::uint32_t next_seq() const override { return next_seq_.load(); }
    std::uint32_t segments_left() const override;
    const std::filesystem::path& segment_dir() const override { return dir_; }

    //! Holds back the post of the next segment to arrive: it stays pending, so the drain waits its whole
    //! limit. Answers that segment's sequence number.
    std::uint32_t hold_next();

private:
    Task<void> post(std::uint32_t seq, std::string bytes);

    ApiClient api_;
    std::string id_;
    std::filesystem::path dir_;
    std::shared_ptr<RelayOwnerSlot> owner_;
    Millis drain_limit_;
    std::atomic<std::uint32_t> next_seq_{0};
    mutable std::mutex mutex_;
    std::function<void(std::uint32_t)> progress_;
    std::function<void(std::error_code)> keep_failure_;
    std::set<std::uint32_t> pending_;
    std::set<std::uint32_t> done_;
    std::set<std::uint32_t> held_;
};

//! Parts that build the fakes above and keep the latest of each for the test.
class FakeRecordingParts final : public RecordingParts {
public:
    std::shared_ptr<RelayLink> start_relay(const std::string& server, const std::string& ws_audio_path,
                                           std::shared_ptr<Channel<RelayEvent>> events,
                                           std::optional<std::string> owner,
                                           std::function<void(const std::string&)> on_owner) override;
    std::shared_ptr<SegmentUploader> start_uploader(const ApiClient& api, const std::string& id,
                                                    const std::filesystem::path& dir,
                                                    std::shared_ptr<RelayOwnerSlot> owner) override;

    std::shared_ptr<FakeRelay> relay() const;
    std::shared_ptr<FakeUploader> uploader() const;

    // Knobs, set before a start.
    Millis drain_limit{2000};
    //! Use the real relay task instead of the fake one (`relay()` then answers nothing).
    bool live_relay = false;
    //! Use the program's own uploader instead of the fake one (`uploader()` then answers nothing).
    bool live_uploader = false;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<FakeRelay> relay_;
    std::shared_ptr<FakeUploader> uploader_;
};

}  // namespace zolvik::testing

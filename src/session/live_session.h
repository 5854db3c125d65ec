#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime.h"
#include "runtime/sync.h"
#include "server/api_client.h"
#include "server/journal.h"
#include "session/audio_sinks.h"
#include "session/capture_shared.h"
#include "session/recording_parts.h"
#include "session/start_capture.h"

namespace zolvik {

//! Why a recording stopped; sent with the stop call and kept in the journal.
namespace stop_reason {
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kCap = "cap";
inline constexpr std::string_view kServerCap = "server_cap";
inline constexpr std::string_view kDisconnected = "disconnected";
inline constexpr std::string_view kTrackEnded = "track_ended";
}  // namespace stop_reason

//! The relay-owner token the uploads carry; the relay replaces it when it learns a new owner.
struct RelayOwnerSlot {
    std::optional<std::string> get() const {
        std::lock_guard lock(mutex);
        return owner;
    }
    void set(std::optional<std::string> value) {
        std::lock_guard lock(mutex);
        owner = std::move(value);
    }

    mutable std::mutex mutex;
    std::optional<std::string> owner;
};

//! The recording's journal record, shared by the finish and the relay-owner and progress callbacks.
struct JournalRecord {
    std::mutex mutex;
    Entry entry;
};

//! A monotonic instant that is set once.
class StartInstantCell {
public:
    void set(std::chrono::steady_clock::time_point at) {
        std::lock_guard lock(mutex_);
        if (!at_) at_ = at;
    }
    std::optional<std::chrono::steady_clock::time_point> get() const {
        std::lock_guard lock(mutex_);
        return at_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> at_;
};

//! The sending end of a one-shot signal: firing it and dropping it both wake the receiver.
class SignalSender {
public:
    explicit SignalSender(std::shared_ptr<OneShot> signal) : signal_(std::move(signal)) {}
    SignalSender(SignalSender&&) = default;
    SignalSender& operator=(SignalSender&& other) noexcept {
        if (this != &other) {
            fire();
            signal_ = std::move(other.signal_);
        }
        return *this;
    }
    ~SignalSender() { fire(); }
    void fire() {
        if (auto signal = std::exchange(signal_, nullptr)) signal->set();
    }

private:
    std::shared_ptr<OneShot> signal_;
};

//! A one-shot signal's two ends.
inline std::pair<SignalSender, std::shared_ptr<OneShot>> make_signal() {
    auto signal = std::make_shared<OneShot>();
    return {SignalSender(signal), signal};
}

//! The recording in progress. Built once the capture runs; nothing in it is replaced afterwards except
//! through its own locks.
struct LiveSession {
    std::string id;
    //! The client that made the create call: the stop call, the declaration and the posts use it.
    ApiClient api;
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<RelayLink> relay;
    std::shared_ptr<CaptureShared> capture;
    std::shared_ptr<SegmentUploader> uploader;
    std::shared_ptr<GapRecord> gaps;
    std::shared_ptr<JournalRecord> journal;

    std::mutex capture_handle_mutex;
    std::optional<CaptureHandle> capture_handle;

    std::mutex flush_ack_mutex;
    std::optional<SignalSender> flush_ack;

    std::mutex finished_tx_mutex;
    std::optional<SignalSender> finished_tx;

    std::mutex finished_rx_mutex;
    std::shared_ptr<OneShot> finished_rx;

    std::mutex cap_timer_mutex;
    std::optional<AbortHandle> cap_timer;

    //! The first finish swaps in 1; a finish that finds 1 returns at once.
    std::atomic<std::uint8_t> stopping{0};
    //! Set by a finish that the cap timer runs, whose task must not be aborted.
    std::atomic<bool> stopped_by_cap{false};
};

}  // namespace zolvik

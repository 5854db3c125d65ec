#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "state/app.h"
#include "runtime/result.h"
#include "runtime/runtime.h"
#include "runtime/sync.h"
#include "server/relay_wire.h"

namespace zolvik {

struct ApiClient;
class Controller;
struct RelayOwnerSlot;

// The pieces a recording is assembled from beside the screen capture: the live relay and the segment
// uploader. The start flow builds each through `RecordingParts`, so the session sees them only through
// these narrow interfaces.

//! The running live relay of one recording.
class RelayLink {
public:
    virtual ~RelayLink() = default;
    //! Queues one 30 ms audio frame; never waits.
    virtual void push_audio(std::span<const std::int16_t> samples, std::uint64_t offset_ms) = 0;
    //! Queues one live JPEG picture; never waits (a full queue drops it).
    virtual void push_picture(std::vector<std::uint8_t> jpeg) = 0;
    //! Queues the finish command, waiting at most `limit` for room; a command that does not fit is dropped.
    virtual Task<void> finish(std::optional<std::uint64_t> click_to_finish_ms, Millis limit) = 0;
    //! The relay-owner token the relay holds now (waits for the relay's own lock).
    virtual Task<std::optional<std::string>> current_owner() = 0;
};

//! The segment uploader of one recording.
class SegmentUploader {
public:
    virtual ~SegmentUploader() = default;
    //! Replaces the progress callback, called with a segment's sequence number plus one once it is kept.
    virtual void install_progress(std::function<void(std::uint32_t)> callback) = 0;
    //! Replaces the callback told why a segment could not be kept on disk.
    virtual void install_keep_failure(std::function<void(std::error_code)> callback) = 0;
    //! Takes one finished segment; returns at once.
    virtual void on_segment_ready(std::vector<std::uint8_t> bytes) = 0;
    //! Waits (bounded) for the uploads and re-sends what the server misses.
    virtual Task<void> drain() = 0;
    //! Segments numbered so far.
    virtual std::uint32_t next_seq() const = 0;
    //! Segments numbered but neither uploaded nor refused for good.
    virtual std::uint32_t segments_left() const = 0;
    //! Where the recording's segments are kept on disk.
    virtual const std::filesystem::path& segment_dir() const = 0;
};

class RecordingParts {
public:
    virtual ~RecordingParts() = default;
    //! Starts the relay task for the server address and the recording's relay path. The relay sends its
    //! events into `events` and closes the channel when its task ends.
    virtual std::shared_ptr<RelayLink> start_relay(const std::string& server, const std::string& ws_audio_path,
                                                   std::shared_ptr<Channel<RelayEvent>> events,
                                                   std::optional<std::string> owner,
                                                   std::function<void(const std::string&)> on_owner) = 0;
    virtual std::shared_ptr<SegmentUploader> start_uploader(const ApiClient& api, const std::string& id,
                                                            const std::filesystem::path& dir,
                                                            std::shared_ptr<RelayOwnerSlot> owner) = 0;
};

//! The parts the program records with.
RecordingParts& default_recording_parts();

}  // namespace zolvik

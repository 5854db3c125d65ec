#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace zolvik::test {

struct FakeRecording;

//! What the local server program knows beside its recordings: the next id to hand out and the device
//! tokens it granted, so a restart neither reuses an id nor signs anybody out.
struct StoredServerState {
    std::uint64_t next_id = 1;
    std::set<std::string> tokens;
};

//! Everything the local server program keeps, in one folder that survives its restart:
//!   server.json                       the next id and the granted tokens
//!   recordings/{id}/recording.json    what the API calls said (stop bodies, signals, frames' queries ...)
//!   recordings/{id}/segments/{seq}.mp4
//!   recordings/{id}/frames/{n}.jpg
//!   recordings/{id}/relay-audio       the relay's audio frames, each after its 4-byte length
//! Ids and numbers are checked before they name a file; every file is replaced whole (written beside
//! and renamed), so a kill never leaves half a segment.
class RecordingStore {
public:
    explicit RecordingStore(std::filesystem::path root) : root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }

    //! Creates the folder; an error when it cannot be made or written.
    Result<void> open();
    //! Every recording in the folder, segments, pictures and audio included. Folders whose name is no
    //! recording id are left alone.
    Result<std::map<std::string, FakeRecording>> load_recordings() const;
    Result<StoredServerState> load_server_state() const;

    Result<void> save_server_state(const StoredServerState& state) const;
    //! The recording's own file (everything but its segments, pictures and audio).
    Result<void> save_recording(const FakeRecording& recording) const;
    //! Writes segment `seq`, replacing one stored under that number.
    Result<void> save_segment(std::string_view id, std::uint32_t seq, std::string_view bytes) const;
    Result<void> save_frame_image(std::string_view id, std::size_t index, std::string_view jpeg) const;
    Result<void> append_relay_frame(std::string_view id, std::string_view frame) const;

private:
    Result<std::filesystem::path> folder_of(std::string_view id) const;
    std::filesystem::path root_;
};

//! A recording id fit to name a folder: 1 to 64 ASCII letters, digits, "_" or "-".
bool storable_id(std::string_view id);

}  // namespace zolvik::test

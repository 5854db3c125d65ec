#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_server/recording_store.h"
#include "support/test_server/test_server.h"

namespace zolvik::test {

// The keys that name the recording routes in the server's record and fault table.
inline constexpr const char* kCreateRoute = "POST /api/zolviks";
inline constexpr const char* kUploadRoute = "POST /api/zolviks/{id}/video-chunks";
inline constexpr const char* kMissingRoute = "GET /api/zolviks/{id}/video-chunks";
inline constexpr const char* kStopRoute = "POST /api/zolviks/{id}/stop";
inline constexpr const char* kFramesRoute = "POST /api/zolviks/{id}/frames";

//! Segments a recording can have beyond one a second up to its cap: the finish lets the capture run on
//! after the cap for at most 6.5 s (the detector's flush, then the capture's stop), and the last
//! part-second makes a segment of its own.
inline constexpr std::uint64_t kSegmentsAfterCap = 10;

//! The most segments a recording with this cap can have: its initialization segment, one a second up to
//! the cap and those after it. Segment counts above it are refused with 400.
std::uint64_t most_segments(std::uint64_t cap_ms);

//! One recording as the fake server keeps it.
struct FakeRecording {
    std::string id;
    std::optional<std::string> request_id;
    std::string relay_owner;
    std::map<std::uint32_t, std::string> segments;
    bool cancelled = false;
    std::vector<nlohmann::ordered_json> stop_bodies;
    std::optional<std::uint32_t> declared;
    bool committed = false;
    std::vector<std::string> signals;
    std::vector<std::string> pointers;
    std::vector<std::string> frames;        //!< the query of each frame post
    std::vector<std::string> frame_images;  //!< the JPEG of each frame post, in the same order
    //! The relay's audio frames ("ZLVK", kind 2, offset, samples) as they arrived.
    std::vector<std::string> relay_frames;
};

//! What the HTTP API routes know and hand out. Tests read and change it under `mutex`.
struct ApiServerState {
    std::mutex mutex;

    // Sign-in.
    //! The token the next successful exchange grants.
    std::string grant_token = "zvd_test_device_token_0001";
    nlohmann::json grant_user = {{"email", "ada@example.com"}, {"name", "Ada Lovelace"}};
    //! Codes handed to the browser, with the challenge each was issued for.
    std::map<std::string, std::string> codes;
    std::vector<std::string> device_labels;
    //! Tokens the server knows; a bearer outside this set is "signed out".
    std::set<std::string> tokens;
    bool accounts = true;

    // Recordings.
    std::uint64_t cap_ms = 600000;
    std::map<std::string, FakeRecording> recordings;
    //! Record requests by id: {"brief", "status"}.
    std::map<std::string, nlohmann::json> requests;
    std::uint64_t next_id = 1;

    //! Where the local server program keeps all of the above; tests keep it in memory only (null).
    std::shared_ptr<const RecordingStore> store;
};

//! Adds the sign-in page, the token exchange and the thirteen API operations to `server`:
//! - GET /desktop/signin redirects the browser to http://127.0.0.1:{port}/callback with the state and a
//!   fresh code; POST /api/desktop/token grants `grant_token` only when SHA-256 of the verifier matches
//!   the code's challenge (400 {"error":"invalid_grant"} otherwise, and a code works once).
//! - /api/mobile/session answers for the bearer; DELETE forgets the token.
//! - /api/zolviks and below keep recordings, segments, stop bodies and declarations; creating needs a
//!   known bearer while `accounts` is on (401 {"error":"sign_in_required"} otherwise).
//! With a store, every change is written to it before it is answered (500 {"error":"store_failed"} when
//! that fails), so what was answered survives a restart.
std::shared_ptr<ApiServerState> install_api_routes(TestServer& server);
void install_api_routes(TestServer& server, const std::shared_ptr<ApiServerState>& state);

//! The state as a restarted local server program finds it in `store`.
Result<std::shared_ptr<ApiServerState>> load_api_state(std::shared_ptr<const RecordingStore> store);

//! Keeps one audio frame the relay received for recording `id` (other frames are ignored). Frames past
//! the recording cap are dropped, so a wild offset cannot make the audio file grow without end.
void keep_relay_frame(ApiServerState& state, const std::string& id, const std::string& frame);

//! The recording ids the fake server hands out are 12 characters: "rec" and nine digits.
std::string fake_recording_id(std::uint64_t n);

}  // namespace zolvik::test

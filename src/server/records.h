#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/json.h"
#include "runtime/result.h"

namespace zolvik {

// Records the server answers with. Readers accept an object (unknown keys skipped, a repeated known key,
// a missing required key, null where not allowed or a value of another type refused) or an array read
// positionally in field order.

struct UserInfo {
    std::string email;
    std::optional<std::string> name;
    bool operator==(const UserInfo&) const = default;
};

struct SessionInfo {
    bool accounts = false;
    std::optional<UserInfo> user;
    bool signed_out = false;
};

struct StopAnswer {
    bool committed = false;
};

struct Created {
    std::string id;
    std::uint64_t cap_ms = 0;
    std::string ws_audio_path;
    std::optional<std::string> relay_owner;
};

struct TokenGrant {
    std::string token;
    UserInfo user;
};

struct RequestBrief {
    std::string id;
    std::string brief;
    std::string status;
};

Result<UserInfo> read_user_info(const Json& value);
Result<SessionInfo> read_session_info(const Json& value);
Result<StopAnswer> read_stop_answer(const Json& value);
Result<Created> read_created(const Json& value);
Result<TokenGrant> read_token_grant(const Json& value);
Result<RequestBrief> read_request_brief(const Json& value);

//! A stretch of the recording without narration, in milliseconds.
struct AudioGap {
    std::uint64_t from_ms = 0;
    std::uint64_t to_ms = 0;
    bool operator==(const AudioGap&) const = default;
};

//! The body of the stop call; its keys keep this order on the wire.
struct StopBody {
    std::string reason;
    std::uint64_t duration_ms = 0;
    std::uint32_t expected_video_chunks = 0;
    std::vector<AudioGap> audio_gaps;
    std::optional<std::string> relay_owner;
    std::optional<std::uint64_t> click_to_finish_ms;
    std::optional<std::uint64_t> click_to_stop_ms;
};

OrderedJson stop_body_json(const StopBody& body);
//! {"displaySurface":"monitor","mode":"silent","purpose":"findings"} and "requestId" when answering a request.
Json create_body_json(const std::optional<std::string>& request_id);
Json exchange_body_json(const std::string& code, const std::string& device_label, const std::string& verifier);
Json signal_body_json(const std::string& kind, const Json& payload, std::uint64_t t_end_ms, std::uint64_t t_ms);
Json pointer_body_json(const Json& samples);

//! The sequence numbers of a missing-segments answer: the non-negative integers of an array under
//! "missing"; any other shape is an empty list.
std::vector<std::uint32_t> missing_from_answer(const Json& value);

}  // namespace zolvik

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/json.h"
#include "runtime/runtime.h"
#include "server/api_client.h"
#include "server/records.h"

namespace zolvik {

//! Time-outs of the server operations.
namespace api_timeouts {
inline constexpr std::chrono::seconds kCreate{20};
inline constexpr std::chrono::seconds kCancel{10};
inline constexpr std::chrono::seconds kUpload{30};
inline constexpr std::chrono::seconds kAskMissing{10};
inline constexpr std::chrono::seconds kDeclare{30};
inline constexpr std::chrono::seconds kStop{10};
inline constexpr std::chrono::seconds kSmallPost{5};
inline constexpr std::chrono::seconds kLookupRequest{10};
inline constexpr std::chrono::seconds kFetchSession{15};
inline constexpr std::chrono::seconds kRevoke{10};
inline constexpr std::chrono::seconds kExchange{20};
}  // namespace api_timeouts

//! Attempts of the frame, signal and pointer posts.
inline constexpr int kSmallPostAttempts = 3;

// Every operation takes its client by value: clones are cheap and the coroutine keeps its own.

//! True for the answers that will not change on a retry (400, 404, 410, 413): the outbox drops the entry.
bool refused_for_good(const ApiError& error);

Task<ApiResult<Created>> create_recording(ApiClient client, std::optional<std::string> request_id);
//! Every outcome is dropped.
Task<void> cancel_recording(ApiClient client, std::string id);
//! One request; retries belong to the callers.
Task<ApiResult<Done>> upload_chunk(ApiClient client, std::string id, std::uint32_t seq, std::string bytes,
                                   std::optional<std::string> owner);
Task<ApiResult<std::vector<std::uint32_t>>> ask_missing_segments(ApiClient client, std::string id,
                                                                 std::uint32_t declared);

enum class DeclareOutcome { Accepted, Refused, Later };
//! Declares the segment total. Refusals for good (400, 404, 410, 413) and everything else that fails are
//! logged; nothing is returned as an error.
Task<DeclareOutcome> declare_video_total(ApiClient client, std::string id, std::uint32_t total,
                                         std::optional<std::string> owner);

//! A second attempt follows at once only when the first got no answer at all.
Task<ApiResult<StopAnswer>> post_stop(ApiClient client, std::string id, StopBody body);

//! Up to three attempts of one POST: again after no answer or a status of 500 and up, at once.
Task<ApiResult<Done>> post_with_attempts(ApiClient client, HttpRequest request);
Task<ApiResult<Done>> send_frame(ApiClient client, std::string id, std::uint64_t t_ms, std::string reason,
                                 std::uint32_t width, std::uint32_t height, std::string jpeg);
Task<ApiResult<Done>> send_signal(ApiClient client, std::string id, Json signal_body);
Task<ApiResult<Done>> send_pointer(ApiClient client, std::string id, Json pointer_body);

Task<ApiResult<RequestBrief>> lookup_request(ApiClient client, std::string request_id);
Task<ApiResult<SessionInfo>> fetch_session(ApiClient client);
//! Every outcome is dropped.
Task<void> revoke_token(ApiClient client);
Task<ApiResult<TokenGrant>> exchange_code(ApiClient client, std::string code, std::string verifier,
                                          std::string device_label);

}  // namespace zolvik

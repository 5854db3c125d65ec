/*
 * Builds the bodies of the grid, transcript, partial and detector-flush page events as compact
 * JSON text.
 */
#include "state/page_events.h"

#include "runtime/json.h"

namespace zolvik {

std::string grid_payload(std::uint64_t at_ms, const std::string& luma_base64) {
    Json payload = Json::object();
    payload["atMs"] = at_ms;
    payload["luma"] = luma_base64;
    return to_compact(payload);
}

std::string transcript_payload(std::uint64_t at_ms, const std::string& text) {
    Json payload = Json::object();
    payload["atMs"] = at_ms;
    payload["text"] = text;
    return to_compact(payload);
}

std::string partial_payload(const std::string& text) { return to_compact(Json(text)); }

// Plain decimal digits are already a valid JSON number, so 1500 is sent as 1500.
std::string detector_flush_payload(std::uint64_t duration_ms) { return std::to_string(duration_ms); }

}  // namespace zolvik

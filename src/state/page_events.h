#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zolvik {

//! The events the program sends its pages, named once for every sender. "zolvik://state" carries
//! `serialize_snapshot`, "zolvik://level" carries `level_payload`.
namespace page_event {
inline constexpr std::string_view kState = "zolvik://state";
inline constexpr std::string_view kLevel = "zolvik://level";
inline constexpr std::string_view kGrid = "zolvik://grid";
inline constexpr std::string_view kTranscript = "zolvik://transcript";
inline constexpr std::string_view kPartial = "zolvik://partial";
inline constexpr std::string_view kDetectorFlush = "zolvik://detector-flush";
}  // namespace page_event

//! {"atMs", "luma"}: one luma grid, base64, at its time since the recording began.
std::string grid_payload(std::uint64_t at_ms, const std::string& luma_base64);
//! {"atMs", "text"}: one final piece of the transcript and where it ends.
std::string transcript_payload(std::uint64_t at_ms, const std::string& text);
//! The words heard so far of the piece not yet final, as a bare JSON string.
std::string partial_payload(const std::string& text);
//! The recording's length in milliseconds, as a bare JSON number.
std::string detector_flush_payload(std::uint64_t duration_ms);

}  // namespace zolvik

#pragma once

#include <string_view>

namespace zolvik {

//! The log targets the server link and the recording session write to; a file keeps its lines under the
//! module a reader filters by, which is not always its own folder (the outbox's loop logs as the session).
inline constexpr std::string_view kLibTarget = "zolvik_desktop_lib";
inline constexpr std::string_view kSessionTarget = "zolvik_desktop_lib::session";
inline constexpr std::string_view kLinkTarget = "zolvik_desktop_lib::link";
inline constexpr std::string_view kOutboxTarget = "zolvik_desktop_lib::outbox";
inline constexpr std::string_view kRelayTarget = "zolvik_desktop_lib::relay";
inline constexpr std::string_view kUploaderTarget = "zolvik_desktop_lib::uploader";
inline constexpr std::string_view kApiTarget = "zolvik_desktop_lib::api";
//! curl's own account of each transfer, at trace level only.
inline constexpr std::string_view kHttpLogTarget = "zolvik_desktop_lib::api::http";

}  // namespace zolvik

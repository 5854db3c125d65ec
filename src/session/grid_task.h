#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "state/app.h"
#include "runtime/runtime.h"
#include "session/capture_shared.h"

namespace zolvik {

//! The grid goes to the pages this often.
inline constexpr Millis kGridPeriod{200};

//! The standard base64 text (RFC 4648, "+", "/", "=" fill) of bytes.
std::string base64_standard(std::span<const std::uint8_t> bytes);

//! What the grid task reads from the recording.
struct GridSource {
    std::shared_ptr<CaptureShared> capture;
    //! The capture's start; "atMs" counts from it.
    std::chrono::steady_clock::time_point started;
    //! True once the recording's finish has begun.
    std::function<bool()> stopping;
    Millis period = kGridPeriod;
    //! Makes the "luma" text of a grid; the tests see through it how often that work is done.
    std::function<std::string(std::span<const std::uint8_t>)> encode = base64_standard;
};

//! Emits "zolvik://grid" {"atMs", "luma"} to every page once per period while a frame exists, until the
//! recording stops. A tick missed while a pass still runs is skipped. The base64 text is made once per
//! grid object, so a still screen costs no pixel work and no encoding.
Task<void> grid_task(AppHandle app, GridSource source);

}  // namespace zolvik

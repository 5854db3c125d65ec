#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.h"
#include "server/api_client.h"
#include "session/capture_shared.h"

namespace zolvik {

//! The `capture_frame` reasons that make a frame: "baseline", "post_change" and "deixis", exactly.
bool frame_reason_acted_on(std::string_view reason);

//! Where a recording's frames go.
struct FrameDestination {
    std::shared_ptr<CaptureShared> capture;
    ApiClient api;
    //! The recording's id.
    std::string id;
    //! Hands a live JPEG to the relay's queue; false when the queue is full or closed (it is then dropped).
    std::function<bool(std::vector<std::uint8_t>)> push_live;
};

//! Grabs the latest frame as JPEG on the blocking pool; pushes the live picture (when `live`) to the
//! relay and posts the main one with `at_ms` and `reason`. A post that fails after its attempts is
//! logged as a warning and dropped; nothing happens without a frame.
Task<void> upload_frame_task(std::string reason, FrameDestination destination, std::uint64_t at_ms, bool live);

}  // namespace zolvik

#pragma once

#include <memory>
#include <string>

#include "platform/screen_source.h"
#include "session/capture_shared.h"

namespace zolvik {

//! The stream's frame receiver: every frame becomes the latest frame, and while the writer is writing,
//! frames from its start time on are encoded. Runs on the stream's thread, one frame at a time.
class StreamOutput {
public:
    explicit StreamOutput(std::shared_ptr<CaptureShared> shared) : shared_(std::move(shared)) {}
    void on_frame(platform::ScreenFramePtr frame);

private:
    std::shared_ptr<CaptureShared> shared_;
};

//! The stream's stop receiver: a stop by the system is logged and handed to `on_stopped`.
class StreamDelegate {
public:
    explicit StreamDelegate(std::shared_ptr<CaptureShared> shared) : shared_(std::move(shared)) {}
    void did_stop(const std::string& description);

private:
    std::shared_ptr<CaptureShared> shared_;
};

}  // namespace zolvik

#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "session/capture_shared.h"

namespace zolvik {

//! A thread that, shortly after each whole second of the recording, makes the writer close its segment:
//! when no frame of the new second has come (a still screen sends none), the last picture is encoded
//! again at the boundary as the next segment's key frame, so segments stay one second long and reach
//! the sink on time.
class SegmentClock {
public:
    SegmentClock(std::shared_ptr<CaptureShared> shared, std::chrono::steady_clock::time_point start_time);
    ~SegmentClock();
    SegmentClock(const SegmentClock&) = delete;
    SegmentClock& operator=(const SegmentClock&) = delete;
    //! Ends the thread; no cut happens after it returns.
    void stop();

private:
    void run(std::chrono::steady_clock::time_point start_time);

    std::shared_ptr<CaptureShared> shared_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zolvik

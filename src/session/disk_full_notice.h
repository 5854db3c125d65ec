#pragma once

#include <atomic>
#include <memory>
#include <system_error>

namespace zolvik {

class Controller;

inline constexpr const char* kDiskFullNotice = "The disk is full, so Zolvik can't keep this recording";

//! One recording's word to the person that its segments or journal no longer fit on the disk: what the
//! outbox would need after a crash is being lost. Said once per recording.
class DiskFullNotice {
public:
    explicit DiskFullNotice(std::weak_ptr<Controller> ctl) : ctl_(std::move(ctl)) {}

    //! Takes the outcome of a write the recording depends on; a full disk shows the notice.
    void report(std::error_code written);

private:
    std::weak_ptr<Controller> ctl_;
    std::atomic<bool> told_{false};
};

}  // namespace zolvik

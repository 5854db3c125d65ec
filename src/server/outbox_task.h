#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.h"

namespace zolvik {

class Controller;

//! The outbox task's timings. Tests shorten them; the defaults are the product's.
struct OutboxOptions {
    //! Between passes while journals remain.
    Millis pass_interval{60000};
    //! A journal older than this (now minus `createdAt`) is given up: three days.
    std::uint64_t age_limit_ms = 259'200'000;
    //! Wall-clock milliseconds since the Unix epoch.
    std::function<std::uint64_t()> now_ms;
    //! Caps every request's time-out (tests).
    std::optional<Millis> request_timeout_cap;
    //! Reads the live recording's id, which a pass leaves alone; none when empty.
    std::function<std::optional<std::string>(Controller&)> live_id;
};

//! Starts `resume_outbox` unless an outbox task is running (the running one sees new journals on its
//! next pass).
void start_session_task_once(const std::shared_ptr<Controller>& ctl, OutboxOptions options = {});

//! Finishes what interrupted recordings left on the server, pass after pass while journals remain; clears
//! the controller's outbox-running flag when none is left.
Task<void> resume_outbox(std::shared_ptr<Controller> ctl, OutboxOptions options = {});

}  // namespace zolvik

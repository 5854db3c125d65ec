#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/result.h"
#include "runtime/runtime.h"

namespace zolvik {

class Controller;
struct Entry;
struct Snapshot;

//! A plain start request: from idle, asking or failed, with both recording permissions, counts down and
//! starts.
Task<void> begin_recording(std::shared_ptr<Controller> ctl);
//! Record pressed on a prompt: counts down and starts for the pending request.
Task<void> confirm_request(std::shared_ptr<Controller> ctl);
//! True when a sign-in is needed before a start (no device token on a server with accounts, or before
//! the account has been read).
Task<bool> ensure_signed_in(std::shared_ptr<Controller> ctl);

//! Resets the recording fields of a new countdown or prompt; `capMs` and `notice` stay.
void clear_recording_fields(Snapshot& snapshot);
//! Ends a start in the phase failed with `text` as its error.
void fail_start(Controller& ctl, const std::string& text);
//! Shows the new recording's id, result address and cap while it is still starting.
void publish_recording(Controller& ctl, const std::string& id, const std::string& url, std::uint64_t cap_ms);
//! The recording runs: phase recording, `startedAt` now. Only from starting: false (nothing published)
//! when a stop has already moved the phase on.
bool mark_recording(Controller& ctl);
//! Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();
//! Puts `owner` into a journal entry that is not stopped yet when it differs; true when it changed it.
bool replace_if_changed(Entry& entry, const std::string& owner);

//! The id of the recording that is starting or in the controller's live slot; nothing when none is.
std::optional<std::string> live_recording_id(Controller& ctl);

//! Starts the outbox task unless one is running; it leaves the starting and the live recording alone.
void start_outbox_task(const std::shared_ptr<Controller>& ctl);

//! True when the phase is one a start is accepted from: idle, asking or failed.
bool start_allowed(std::uint8_t phase);

}  // namespace zolvik

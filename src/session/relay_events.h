#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "runtime/runtime.h"
#include "runtime/sync.h"
#include "server/relay_wire.h"

namespace zolvik {

class Controller;
struct LiveSession;
struct RelayOwnerSlot;
struct JournalRecord;
class StartInstantCell;
class DiskFullNotice;

//! What the relay-owner callback works on.
struct RelayOwnerContext {
    std::filesystem::path outbox;
    std::shared_ptr<RelayOwnerSlot> owner_slot;
    std::shared_ptr<JournalRecord> journal;
    //! Told when the journal does not fit on the disk; none says nothing.
    std::shared_ptr<DiskFullNotice> disk_full;
};

//! What the upload-progress callback works on.
struct ProgressContext {
    std::filesystem::path outbox;
    std::shared_ptr<JournalRecord> journal;
    std::shared_ptr<StartInstantCell> start_instant;
    //! Told when the journal does not fit on the disk; none says nothing.
    std::shared_ptr<DiskFullNotice> disk_full;
};

//! Turns the relay's events into page events, live notes and, at the relay's end, a stop; runs until
//! the channel is closed.
Task<void> relay_event_pump(std::shared_ptr<Controller> ctl, std::shared_ptr<LiveSession> record,
                            std::shared_ptr<Channel<RelayEvent>> events);
//! The stop after the relay ended, with "server_cap" or "disconnected".
Task<void> stop_after_relay_end(std::shared_ptr<Controller> ctl, std::shared_ptr<LiveSession> record,
                                std::string reason);
//! The relay learned its owner token: stores it and rewrites the journal when its owner changed.
void on_relay_owner(const RelayOwnerContext& context, const std::string& token);
//! A segment was kept: raises the journal's total to `count` and stamps its duration.
void raise_progress_mark(const ProgressContext& context, std::uint32_t count);

//! The stop reason for a relay end reason.
std::string stop_reason_for_relay_end(const std::string& end_reason);

}  // namespace zolvik

/*
 * Carries the live relay's output into the pages, the published state and the journal.
 * relay_event_pump reads the channel until it closes, sending transcript text to every page, notes
 * into the state, and a relay end into a spawned finish. The two callbacks change the shared
 * journal record under its mutex, rewrite it to the outbox only on a change, and report the write
 * result after the lock is released.
 */
#include "session/relay_events.h"

#include "state/page_events.h"
#include "state/controller.h"
#include "platform/shell.h"
#include "runtime/json.h"
#include "runtime/log.h"
#include "server/journal.h"
#include "session/disk_full_notice.h"
#include "session/finish.h"
#include "session/live_session.h"
#include "session/phases.h"
#include "server/log_targets.h"

namespace zolvik {

std::string stop_reason_for_relay_end(const std::string& end_reason) {
    // Only the server-cap reason survives as itself; any other end, "unreachable" included,
    // becomes a disconnect.
    return std::string(end_reason == stop_reason::kServerCap ? stop_reason::kServerCap : stop_reason::kDisconnected);
}

Task<void> relay_event_pump(std::shared_ptr<Controller> ctl, std::shared_ptr<LiveSession> record,
                            std::shared_ptr<Channel<RelayEvent>> events) {
    auto& shell = *ctl->application().shell;
    for (;;) {
        auto event = co_await events->recv();
        // An empty receive means the channel closed, which ends the pump.
        if (!event) co_return;
        if (auto* final_text = std::get_if<RelayFinal>(&*event)) {
            shell.emit_all(page_event::kTranscript, transcript_payload(final_text->end_ms, final_text->text));
        } else if (auto* partial = std::get_if<RelayPartial>(&*event)) {
            shell.emit_all(page_event::kPartial, partial_payload(partial->text));
        } else if (auto* notes = std::get_if<RelayNotes>(&*event)) {
            ctl->publish([&](Snapshot& s) { s.live_notes = notes->notes; });
        } else if (auto* ended = std::get_if<RelayEnded>(&*event)) {
            // A recording already stopping ignores the end, so it is not finished twice.
            if (record->stopping.load(std::memory_order_acquire) != 0) continue;
            auto reason = stop_reason_for_relay_end(ended->reason);
            log::target(kSessionTarget)->warn("[zolvik/relay] {}: relay ended ({}); stopping", record->id, ended->reason);
            // Spawned, not awaited, so the pump keeps draining events while the finish runs.
            spawn(kSessionTarget, stop_after_relay_end(ctl, record, std::move(reason)));
        }
    }
}

Task<void> stop_after_relay_end(std::shared_ptr<Controller> ctl, std::shared_ptr<LiveSession> record,
                                std::string reason) {
    co_await finish_recording(std::move(ctl), std::move(record), std::move(reason), true);
}

namespace {

// Told outside the journal's lock: the notice publishes the state.
void tell_disk_full(const std::shared_ptr<DiskFullNotice>& notice, std::error_code written) {
    if (notice) notice->report(written);
}

}  // namespace

void on_relay_owner(const RelayOwnerContext& context, const std::string& token) {
    context.owner_slot->set(token);
    std::error_code written;
    {
        std::lock_guard lock(context.journal->mutex);
        // Only a changed owner rewrites the journal; otherwise written stays an empty error code.
        if (replace_if_changed(context.journal->entry, token))
            written = write_journal(context.outbox, context.journal->entry);
    }
    tell_disk_full(context.disk_full, written);
}

void raise_progress_mark(const ProgressContext& context, std::uint32_t count) {
    std::error_code written;
    {
        std::lock_guard lock(context.journal->mutex);
        auto& entry = context.journal->entry;
        // The mark only rises: a stopped journal or a count at or below the total changes nothing,
        // so a late 3 after 5 is ignored.
        if (entry.stopped || entry.total >= count) return;
        entry.total = count;
        // Stays 0 while no start instant is set.
        entry.duration_ms = 0;
        if (auto started = context.start_instant->get()) {
            auto elapsed = std::chrono::steady_clock::now() - *started;
            entry.duration_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<Millis>(elapsed).count());
        }
        written = write_journal(context.outbox, entry);
    }
    tell_disk_full(context.disk_full, written);
}

}  // namespace zolvik

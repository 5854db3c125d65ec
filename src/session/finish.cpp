/*
 * Drives one recording's finish as a coroutine and takes the island's flush acknowledgement.
 * finish_recording claims the record through its stopping flag and publishes the Finishing phase.
 * It then sends the detector flush and waits, up to a limit, for detector_flushed to fire the
 * signal it stored. Next it stops the capture on the blocking pool, may open the result page,
 * finishes the relay, drains the uploads and posts the stop. Whether the server accepted the stop
 * decides whether the journal and segments are removed or the journal is written for the outbox
 * task. Each one-time handle (cap timer, capture, flush ack, finished sender) is taken out under
 * its own mutex with std::exchange, so only one caller acts on it.
 */
#include "session/finish.h"

#include <filesystem>

#include "state/page_events.h"
#include "state/controller.h"
#include "state/shell_windows.h"
#include "platform/shell.h"
#include "runtime/log.h"
#include "server/endpoints.h"
#include "server/journal.h"
#include "session/bounded_wait.h"
#include "session/live_session.h"
#include "session/microphone.h"
#include "session/phases.h"
#include "session/recording_sinks.h"
#include "session/session_env.h"
#include "session/stop_capture.h"
#include "server/account_refresh.h"
#include "session/selected_microphone.h"
#include "session/session_log.h"

namespace zolvik {
namespace {

// Returns 0 when `to` comes before `from`, so the unsigned count never wraps; e.g. from 5 s to
// 7.25 s gives 2250.
std::uint64_t millis_since(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    if (to < from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The copy is made under the record's lock, so the stop body and the journal entry get the same
// list even if another thread writes to it.
std::vector<AudioGap> copy_gaps(GapRecord& record) {
    std::lock_guard lock(record.mutex);
    std::vector<AudioGap> out;
    out.reserve(record.gaps.size());
    for (const auto& [from, to] : record.gaps) out.push_back(AudioGap{from, to});
    return out;
}

}  // namespace

Task<void> finish_recording(std::shared_ptr<Controller> ctl, std::shared_ptr<LiveSession> record, std::string reason,
                            bool open_page) {
    // exchange returns the previous value: only the first caller sees 0 and goes on, and any later
    // call for this record returns at once.
    if (record->stopping.exchange(1, std::memory_order_acq_rel) != 0) co_return;
    const auto& app = ctl->app();
    const auto& timings = session_timings(*app);
    auto stop_began = std::chrono::steady_clock::now();

    if (reason == stop_reason::kCap) record->stopped_by_cap.store(true);
    std::optional<AbortHandle> cap_timer;
    {
        std::lock_guard lock(record->cap_timer_mutex);
        cap_timer = std::exchange(record->cap_timer, std::nullopt);
    }
    // A finish the cap timer started runs inside the cap timer's own task, which must go on.
    if (cap_timer && reason != stop_reason::kCap) cap_timer->abort();
    cap_timer.reset();

    // The duration ends when the stop began, so the flush wait, drain and network time are not
    // counted in it.
    auto duration_ms = millis_since(record->started, stop_began);
    auto result_url = ctl->snapshot_locked().url;

    ctl->publish([](Snapshot& s) { s.phase = phase_byte(Phase::Finishing); });

    clear_recording_sinks(*ctl);

    // The flush hand-shake: the island posts what its detector still holds, then acknowledges.
    auto [flush_tx, flush_rx] = make_signal();
    {
        std::lock_guard lock(record->flush_ack_mutex);
        // Resetting destroys any older sender, and its destructor fires that signal, so an earlier
        // waiter is not left hanging.
        record->flush_ack.reset();
        record->flush_ack.emplace(std::move(flush_tx));
    }
    app->shell->emit_to("island", page_event::kDetectorFlush, detector_flush_payload(duration_ms));
    auto acknowledged = [&flush_rx] { return flush_rx->is_set(); };
    // Ends on the acknowledgement or after flush_wait; a sender dropped without firing also sets
    // the signal and ends the wait early.
    co_await wait_bounded(timings.flush_wait, acknowledged);

    if (app->shell->window("island")) shell_windows(*app).hide_island_window(app);

    std::optional<CaptureHandle> capture_handle;
    {
        std::lock_guard lock(record->capture_handle_mutex);
        // Taken out of the record, so the capture is stopped only once and the record no longer
        // holds the handle.
        capture_handle = std::exchange(record->capture_handle, std::nullopt);
    }
    if (capture_handle) {
        // Moved into a shared_ptr so that the lambda copies a pointer rather than the handle
        // itself.
        auto handle = std::make_shared<CaptureHandle>(std::move(*capture_handle));
        try {
            // Named: GCC 12 destroys a capturing closure that is a temporary in a co_await twice.
            auto stop = [handle] {
                stop_capture_blocking(std::move(*handle));
                return 0;
            };
            co_await run_blocking(std::move(stop));
        } catch (const std::exception&) {
            // The capture logs its own trouble; the finish goes on.
        }
    }

    // A user stop opens the page whenever asked; any other reason opens it only for recordings at
    // least page_min_duration long, e.g. with a 5000 ms minimum a "disconnected" stop after 3000
    // ms opens nothing.
    if (open_page && (reason == stop_reason::kUser || duration_ms >= static_cast<std::uint64_t>(timings.page_min_duration.count()))) {
        if (!result_url) {
            session_log()->warn("[zolvik/stop] {}: no zolvik URL to open", record->id);
        } else if (auto opened = app->shell->open_url(*result_url); !opened) {
            session_log()->warn("[zolvik/stop] {}: could not open the browser: {}", record->id, opened.error());
        }
    }

    // The owner is read before the relay finishes; the stop body and the journal entry both carry
    // it.
    auto owner = co_await record->relay->current_owner();
    // Measures the flush wait, the capture stop and the page opening, all of which come before the
    // relay finish.
    auto click_to_finish = millis_since(stop_began, std::chrono::steady_clock::now());
    co_await record->relay->finish(click_to_finish, timings.relay_handover);
    release_idle_microphone(*ctl);

    co_await record->uploader->drain();

    auto total = record->uploader->next_seq();
    // Read after the drain, so it counts only what the drain could not send.
    auto left = record->uploader->segments_left();
    auto gaps = copy_gaps(*record->gaps);

    Entry final_entry;
    final_entry.id = record->id;
    final_entry.server = record->api.server;
    final_entry.total = total;
    final_entry.duration_ms = duration_ms;
    final_entry.relay_owner = owner;
    final_entry.reason = reason;
    final_entry.audio_gaps = gaps;
    // Both start as "not yet" and change only when the stop call gets an answer.
    final_entry.stopped = false;
    final_entry.declared = std::nullopt;
    final_entry.created_at = now_ms();

    bool done = false;
    // With segments left, no stop call is made and done stays false, so the journal is written for
    // the outbox to finish later.
    if (left > 0) {
        session_log()->warn("[zolvik/stop] {}: {} segment(s) not uploaded yet; the outbox will finish", record->id,
                            left);
    } else {
        StopBody body;
        body.reason = reason;
        body.duration_ms = duration_ms;
        body.expected_video_chunks = total;
        body.audio_gaps = gaps;
        body.relay_owner = owner;
        body.click_to_finish_ms = click_to_finish;
        body.click_to_stop_ms = millis_since(stop_began, std::chrono::steady_clock::now());
        auto answer = co_await post_stop(record->api, record->id, std::move(body));
        if (!answer) {
            session_log()->error("[zolvik/stop] {}: {}", record->id, answer.error().text());
        } else {
            if (answer->committed) {
                done = true;
            } else {
                // When the stop was not committed, the total is declared on its own; only a Later
                // outcome leaves the recording to the outbox.
                auto outcome = co_await declare_video_total(record->api, record->id, total, owner);
                done = outcome != DeclareOutcome::Later;
            }
            final_entry.stopped = true;
            // declared records whether the server has the total, and stopped records that the stop
            // call was answered even when the declaration was put off.
            final_entry.declared = done;
        }
    }

    {
        std::lock_guard lock(record->journal->mutex);
        // Set under the shared record's mutex, so the relay-owner and progress callbacks that
        // share this record see it as stopped.
        record->journal->entry.stopped = true;
    }
    auto outbox = app_data_subdir(*app, kOutboxDir);
    if (done) {
        remove_journal(outbox, record->id);
        // Segment files are removed only when nothing is still waiting to upload; removal errors
        // are ignored and an exception from the blocking run is swallowed.
        if (record->uploader->segments_left() == 0) {
            auto dir = record->uploader->segment_dir();
            try {
                auto remove = [dir] {
                    std::error_code ignored;
                    std::filesystem::remove_all(dir, ignored);
                    return 0;
                };
                co_await run_blocking(std::move(remove));
            } catch (const std::exception&) {
            }
        }
    } else {
        write_journal(outbox, final_entry);
    }

    ctl->with_live([&](std::shared_ptr<LiveSession>& slot) {
        // The id check keeps this finish from clearing a newer recording that already holds the
        // slot.
        if (slot && slot->id == record->id) slot.reset();
    });
    if (!done) start_outbox_task(ctl);

    {
        std::optional<SignalSender> finished;
        {
            std::lock_guard lock(record->finished_tx_mutex);
            finished = std::exchange(record->finished_tx, std::nullopt);
        }
        // Wakes whatever waits on finished_rx; taking the sender out first makes sure it fires
        // only once.
        if (finished) finished->fire();
    }

    ctl->publish([](Snapshot& s) {
        s.phase = phase_byte(Phase::Idle);
        s.request.reset();
    });
}

// Fires the live record's pending flush acknowledgement, which ends finish_recording's bounded
// wait; with no live record or no pending ack it does nothing.
void detector_flushed(Controller& ctl) {
    // The live slot stays locked while the record's acknowledgement is taken, so the record cannot
    // leave the slot half-way.
    ctl.with_live([](const std::shared_ptr<LiveSession>& record) {
        if (!record) return;
        std::optional<SignalSender> sender;
        {
            std::lock_guard lock(record->flush_ack_mutex);
            sender = std::exchange(record->flush_ack, std::nullopt);
        }
        if (sender) sender->fire();
    });
}

}  // namespace zolvik

/*
 * Turns each stop trigger into an action for the phase it finds: the hotkey, the person's stop,
 * the capture ending, the length cap and the quit. Each reads the phase once and then branches. A
 * trigger that reaches a recording goes through finish_recording with a reason string. The result
 * page is allowed on every path except the quit. A countdown is cancelled by setting the
 * controller's cancel flag and then waking the waiters on countdown_wake.
 */
#include "session/stop_triggers.h"

#include "state/controller.h"
#include "state/shell_windows.h"
#include "session/bounded_wait.h"
#include "session/finish.h"
#include "session/live_session.h"
#include "session/phases.h"
#include "session/record_link.h"
#include "session/session_env.h"
#include "server/account_refresh.h"
#include "session/stop_on_quit.h"
#include "server/log_targets.h"

namespace zolvik {
namespace {

void set_countdown_cancel(Controller& ctl) {
    // The store uses release and comes before the notify, so a waiter woken by it that reads the
    // flag with acquire sees it set.
    ctl.countdown_cancel.store(1, std::memory_order_release);
    ctl.countdown_wake.notify_waiters();
}

}  // namespace

void cancel_countdown(Controller& ctl) {
    // The flag is set only when dismiss_prompt answers false; when it answers true, nothing else
    // is done.
    if (!dismiss_prompt(ctl)) set_countdown_cancel(ctl);
}

Task<void> on_record_hotkey(std::shared_ptr<Controller> ctl) {
    auto phase = ctl->current_phase();
    if (phase == phase_byte(Phase::Asking)) {
        co_await confirm_request(ctl);
    } else if (phase == phase_byte(Phase::Countdown) || phase == phase_byte(Phase::Recording)) {
        co_await request_stop(ctl);
    } else if (phase == phase_byte(Phase::Starting) || phase == phase_byte(Phase::Finishing)) {
        co_return;
    } else if (co_await ensure_signed_in(ctl)) {
        shell_windows(ctl->application()).show_popover(ctl->app(), std::nullopt);
    } else {
        co_await begin_recording(ctl);
    }
}

Task<void> request_stop(std::shared_ptr<Controller> ctl) {
    auto phase = ctl->current_phase();
    if (phase == phase_byte(Phase::Asking) || phase == phase_byte(Phase::Countdown)) {
        cancel_countdown(*ctl);
        co_return;
    }
    co_await stop_live_recording(ctl, std::string(stop_reason::kUser));
}

Task<void> stop_live_recording(std::shared_ptr<Controller> ctl, std::string reason) {
    auto record = ctl->live();
    // An empty live slot makes this a no-op, so a trigger that arrives after the slot was cleared
    // does nothing.
    if (!record) co_return;
    co_await finish_recording(ctl, std::move(record), std::move(reason), true);
}

Task<void> capture_stopped_task(std::shared_ptr<Controller> ctl) {
    co_await stop_live_recording(std::move(ctl), std::string(stop_reason::kTrackEnded));
}

void on_capture_stopped(const std::weak_ptr<Controller>& ctl, const std::string&) {
    // If the controller is already gone, the report is dropped; otherwise the stop runs as its own
    // spawned task rather than inside the caller.
    if (auto strong = ctl.lock()) spawn(kSessionTarget, capture_stopped_task(std::move(strong)));
}

Task<void> cap_timer_task(std::shared_ptr<Controller> ctl, std::shared_ptr<LiveSession> record, Millis duration) {
    co_await sleep_for(duration);
    // This finishes the record it was handed, not whatever the live slot holds when the timer
    // fires.
    co_await finish_recording(std::move(ctl), std::move(record), std::string(stop_reason::kCap), true);
}

Task<void> stop_on_quit(std::shared_ptr<Controller> ctl) {
    const auto& timings = session_timings(*ctl->app());
    if (ctl->current_phase() == phase_byte(Phase::Countdown)) {
        cancel_countdown(*ctl);
        co_return;
    }
    auto deadline = std::chrono::steady_clock::now() + timings.quit_start_wait;
    // The loop polls rather than waiting on a signal. It leaves when the phase is no longer
    // Starting or the deadline passes, and either way the live slot is read next.
    while (ctl->current_phase() == phase_byte(Phase::Starting) && std::chrono::steady_clock::now() < deadline) {
        co_await sleep_for(timings.quit_poll);
    }
    auto record = ctl->live();
    if (!record) co_return;
    std::shared_ptr<OneShot> finished;
    {
        std::lock_guard lock(record->finished_rx_mutex);
        // The exchange under the lock hands the receiver to at most one caller; a caller that
        // finds it already taken skips the final wait.
        finished = std::exchange(record->finished_rx, nullptr);
    }
    // false keeps the result page from opening during a quit.
    co_await finish_recording(ctl, record, std::string(stop_reason::kUser), false);
    if (finished) {
        auto ended = [&finished] { return finished->is_set(); };
        // The wait is bounded, so a finish that never sets the one-shot holds this task no longer
        // than quit_finish_wait.
        co_await wait_bounded(timings.quit_finish_wait, ended);
    }
}

}  // namespace zolvik

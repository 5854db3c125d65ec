/*
 * Carries out the steps of starting a recording as phase transitions on the controller's published
 * `Snapshot`. `begin_recording` and `confirm_request` check permission, move the phase to
 * Countdown through `publish_if`, and hand off to `countdown_and_start`. `fail_start`,
 * `publish_recording` and `mark_recording` record the later steps. `ensure_microphone` and
 * `release_idle_microphone` open and close the shared microphone under one process-wide mutex, so
 * an opener and a closer never overlap.
 */
#include "session/phases.h"

#include <mutex>

#include "state/controller.h"
#include "state/shell_windows.h"
#include "runtime/log.h"
#include "server/journal.h"
#include "server/outbox_task.h"
#include "session/live_session.h"
#include "session/microphone.h"
#include "session/record_link.h"
#include "session/selected_microphone.h"
#include "server/account_refresh.h"
#include "session/start_flow.h"
#include "session/recording_permitted.h"
#include "session/session_log.h"

namespace zolvik {
namespace {

// Opening a device can take a while; a second opener waits for the first instead of opening a second
// stream.
std::mutex& microphone_open_mutex() {
    // A function-local static is initialised once, in a thread-safe way, on first use.
    static std::mutex mutex;
    return mutex;
}

}  // namespace

bool start_allowed(std::uint8_t phase) {
    return phase == phase_byte(Phase::Idle) || phase == phase_byte(Phase::Asking) ||
           phase == phase_byte(Phase::Failed);
}

std::optional<std::string> live_recording_id(Controller& ctl) {
    return ctl.with_live_and_starting([](const std::shared_ptr<LiveSession>& record,
                                         const std::optional<std::string>& starting) -> std::optional<std::string> {
        // Only one start runs at a time, and it fills the slot before it lets go of its mark.
        if (starting) return starting;
        if (!record) return std::nullopt;
        return record->id;
    });
}

void start_outbox_task(const std::shared_ptr<Controller>& ctl) {
    OutboxOptions options;
    options.live_id = live_recording_id;
    start_session_task_once(ctl, std::move(options));
}

void clear_recording_fields(Snapshot& snapshot) { snapshot.reset_recording_fields(); }

Task<void> begin_recording(std::shared_ptr<Controller> ctl) {
    const auto& app = ctl->app();
    // The permission check is skipped while a phase is busy. `publish_if` below then refuses the
    // start anyway, because a busy phase is not one that `start_allowed` accepts.
    if (!phase_is_busy(ctl->current_phase()) && !recording_permitted(*app)) {
        shell_windows(*app).hide_popover(app);
        shell_windows(*app).show_onboarding(app);
        co_return;
    }
    ctl->countdown_cancel.store(0, std::memory_order_release);
    // The phase is checked and changed inside one publish, so when two starts race, only one of
    // them moves the phase to Countdown.
    bool accepted = ctl->publish_if([](Snapshot& s) {
        if (!start_allowed(s.phase)) return false;
        clear_recording_fields(s);
        s.phase = phase_byte(Phase::Countdown);
        s.countdown = 3;
        return true;
    });
    if (!accepted) co_return;
    co_await countdown_and_start(ctl, std::nullopt);
}

Task<void> confirm_request(std::shared_ptr<Controller> ctl) {
    const auto& app = ctl->app();
    if (ctl->current_phase() != phase_byte(Phase::Asking)) co_return;
    if (!recording_permitted(*app)) {
        dismiss_prompt(*ctl);
        shell_windows(*app).show_onboarding(app);
        co_return;
    }
    ctl->countdown_cancel.store(0, std::memory_order_release);
    bool accepted = ctl->publish_if([](Snapshot& s) {
        if (s.phase != phase_byte(Phase::Asking)) return false;
        s.phase = phase_byte(Phase::Countdown);
        s.countdown = 3;
        s.error.reset();
        return true;
    });
    if (!accepted) co_return;
    session_log()->info("[zolvik/link] Record pressed; counting down");
    std::optional<std::string> request_id;
    // The request id is read after the move to Countdown, from the snapshot under its lock.
    if (auto request = ctl->snapshot_locked().request) request_id = request->id;
    co_await countdown_and_start(ctl, std::move(request_id));
}

Task<bool> ensure_signed_in(std::shared_ptr<Controller> ctl) {
    // Returning false here means no sign-in is needed, because a device token already exists.
    if (ctl->device_token()) co_return false;
    // The value 2 (unknown) triggers an account refresh. If it is still 2 afterwards, the check
    // below still asks for a sign-in.
    if (ctl->snapshot_locked().accounts_enabled == 2) co_await refresh_account(ctl);
    // 0 is false, 1 true and 2 still unknown: only a server known to run without accounts needs none.
    co_return ctl->snapshot_locked().accounts_enabled != 0;
}

void fail_start(Controller& ctl, const std::string& text) {
    log::target("zolvik_desktop_lib::session")->error("[zolvik] {}", text);
    ctl.publish([&](Snapshot& s) {
        s.phase = phase_byte(Phase::Failed);
        s.error = text;
        s.request.reset();
    });
}

void publish_recording(Controller& ctl, const std::string& id, const std::string& url, std::uint64_t cap_ms) {
    ctl.publish([&](Snapshot& s) {
        s.zolvik_id = id;
        s.url = url;
        s.cap_ms = cap_ms;
    });
}

bool mark_recording(Controller& ctl) {
    auto at = now_ms();
    return ctl.publish_if([at](Snapshot& s) {
        // A stop that has already moved the phase on is left alone, and `started_at` is not set.
        if (s.phase != phase_byte(Phase::Starting)) return false;
        s.phase = phase_byte(Phase::Recording);
        s.started_at = at;
        return true;
    });
}

std::uint64_t now_ms() { return unix_millis_now(); }

bool replace_if_changed(Entry& entry, const std::string& owner) {
    // Stopped entries are never changed, and the same owner counts as no change.
    if (entry.stopped) return false;
    if (entry.relay_owner && *entry.relay_owner == owner) return false;
    entry.relay_owner = owner;
    return true;
}

Task<Result<std::uint32_t>> ensure_microphone(std::shared_ptr<Controller> ctl) {
    // Opening talks to the sound server and may block for a while: never on a task thread.
    auto open = [ctl] {
        std::lock_guard opening(microphone_open_mutex());
        // This is a placeholder that each branch below overwrites.
        Result<std::uint32_t> outcome = make_error("");
        if (auto current = ctl->microphone()) {
            outcome = current->sample_rate();
        } else if (auto opened = open_selected_microphone(*ctl); !opened) {
            outcome = make_error(opened.error());
        } else {
            auto microphone = std::move(opened).value();
            outcome = microphone->sample_rate();
            // The microphone is installed while the open mutex is still held, so a caller waiting
            // on the mutex finds it and reuses it instead of opening a second stream.
            ctl->exchange_microphone(std::move(microphone));
        }
        // Wrapped in an optional: the blocking pool hands back only default-constructible values.
        return std::optional<Result<std::uint32_t>>(std::move(outcome));
    };
    auto outcome = co_await run_blocking(std::move(open));
    co_return std::move(*outcome);
}

void release_idle_microphone(Controller& ctl) {
    auto phase = ctl.current_phase();
    // The microphone is kept during countdown, starting and recording, and while the level preview
    // is on.
    if (phase == phase_byte(Phase::Countdown) || phase == phase_byte(Phase::Starting) ||
        phase == phase_byte(Phase::Recording) || ctl.mic_preview.load() != 0) {
        return;
    }
    // Taking the mutex makes this wait for an open that is in progress, so a microphone that has
    // just been opened is not missed.
    std::lock_guard opening(microphone_open_mutex());
    close_microphone(ctl.exchange_microphone(nullptr));
}

}  // namespace zolvik

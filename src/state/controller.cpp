/*
 * Holds the shared application state: the published snapshot, plus separately locked slots for the
 * device token, chosen microphone, microphone, live recording with its starting id, and last link
 * time. Every snapshot change goes through publish_if. It changes the snapshot under the state
 * lock, emits a copy to the pages in change order, and refreshes the indicators when the phase
 * moved. The indicator work is queued onto the main thread through the shell, except the tray
 * image, which is set from the calling thread.
 */
#include "state/controller.h"

#include "state/page_events.h"
#include "platform/shell.h"
#include "state/shell_windows.h"

namespace zolvik {

Controller::Controller(AppHandle app, Snapshot initial)
    : app_(std::move(app)), state_(std::make_shared<SharedState>(std::move(initial))) {}

std::shared_ptr<Controller> Controller::create(AppHandle app, Snapshot initial, std::optional<std::string> device_token,
                                               std::optional<std::string> chosen_mic) {
    // The constructor is private, so make_shared cannot reach it and the pointer is built with
    // new.
    std::shared_ptr<Controller> ctl(new Controller(std::move(app), std::move(initial)));
    // This is stored before the pointer is returned, so every holder sees a filled self reference.
    ctl->self_ref_ = ctl;
    ctl->device_token_ = std::move(device_token);
    ctl->chosen_mic_ = std::move(chosen_mic);
    return ctl;
}

void Controller::publish(const std::function<void(Snapshot&)>& change) {
    // The predicate always answers true, so every publish emits even when change altered nothing.
    publish_if([&](Snapshot& s) {
        change(s);
        return true;
    });
}

bool Controller::publish_if(const std::function<bool(Snapshot&)>& change) {
    Snapshot copy;
    std::uint8_t old_phase = 0;
    std::unique_lock lock(state_->mutex_);
    old_phase = state_->snapshot_.phase;
    // Returning here releases the lock with nothing emitted and no indicator refresh.
    if (!change(state_->snapshot_)) return false;
    copy = state_->snapshot_;
    // Two publishes racing from two threads would otherwise emit in either order and leave the pages
    // showing the older copy.
    std::unique_lock emitting(state_->emit_mutex_);
    // The emit lock is already held, so the next publish may change the snapshot now but must
    // queue behind this emission.
    lock.unlock();
    emit_state(*app_, copy);
    emitting.unlock();
    // This runs after both locks are released and only on a phase change; a publish that edits
    // other fields leaves the indicators alone.
    if (copy.phase != old_phase) refresh_indicators(*this, copy.phase);
    return true;
}

std::optional<std::string> Controller::device_token() const {
    std::lock_guard lock(device_token_mutex_);
    return device_token_;
}
void Controller::set_device_token(std::optional<std::string> token) {
    std::lock_guard lock(device_token_mutex_);
    device_token_ = std::move(token);
}
std::optional<std::string> Controller::chosen_mic() const {
    std::lock_guard lock(chosen_mic_mutex_);
    return chosen_mic_;
}
void Controller::set_chosen_mic(std::optional<std::string> name) {
    std::lock_guard lock(chosen_mic_mutex_);
    chosen_mic_ = std::move(name);
}
std::shared_ptr<Microphone> Controller::microphone() const {
    std::lock_guard lock(microphone_mutex_);
    return microphone_;
}
std::shared_ptr<Microphone> Controller::exchange_microphone(std::shared_ptr<Microphone> microphone) {
    std::lock_guard lock(microphone_mutex_);
    return std::exchange(microphone_, std::move(microphone));
}
std::shared_ptr<LiveSession> Controller::live() const {
    std::lock_guard lock(live_mutex_);
    return live_;
}
std::shared_ptr<LiveSession> Controller::exchange_live(std::shared_ptr<LiveSession> session) {
    std::lock_guard lock(live_mutex_);
    return std::exchange(live_, std::move(session));
}
bool Controller::clear_live_if(const std::shared_ptr<LiveSession>& session) {
    std::lock_guard lock(live_mutex_);
    // The check compares pointers, so a stop that finishes an older session leaves a newer one in
    // the slot untouched.
    if (live_ != session) return false;
    live_.reset();
    return true;
}
void Controller::claim_starting(std::string id) {
    std::lock_guard lock(live_mutex_);
    starting_id_ = std::move(id);
}
void Controller::release_starting(const std::string& id) {
    std::lock_guard lock(live_mutex_);
    // A mismatched id leaves the mark, so a late release for one recording does not unmark
    // another's.
    if (starting_id_ == id) starting_id_.reset();
}
std::optional<std::chrono::steady_clock::time_point> Controller::last_link_at() const {
    std::lock_guard lock(last_link_mutex_);
    return last_link_at_;
}
void Controller::set_last_link_at(std::optional<std::chrono::steady_clock::time_point> at) {
    std::lock_guard lock(last_link_mutex_);
    last_link_at_ = at;
}

void emit_state(App& app, const Snapshot& copy) {
    // Without a shell there are no pages to write to.
    if (!app.shell) return;
    app.shell->emit_all(page_event::kState, serialize_snapshot(copy));
}

void refresh_indicators(Controller& ctl, std::uint8_t new_phase) {
    auto& app = ctl.application();
    const auto& handle = ctl.app();
    // Two publishes racing from two threads may reach this point in either order, so what this thread
    // saw is no guide for the grab: the main thread reads the phase when the closure runs, and the last
    // closure runs after the last change.
    if (app.shell) {
        // The closure captures the handle, not the controller, and looks the controller up again
        // on the main thread, so a queued closure does nothing once none is registered.
        app.shell->run_on_main([handle] {
            if (auto current = handle->controller())
                shell_windows(*handle).set_escape_armed(
                    handle, current->current_phase() == static_cast<std::uint8_t>(Phase::Countdown));
        });
    }

    // This runs on the calling thread. Busy covers phase bytes 2 through 5, so 3 gives busy and 0
    // gives idle.
    shell_windows(app).set_tray_phase(app, phase_is_busy(new_phase));

    if (!app.shell) return;
    // Idle destroys the island. Finishing only makes an existing island click-through and never
    // creates one. Every other phase, Asking included, creates or shows it.
    if (new_phase == static_cast<std::uint8_t>(Phase::Idle)) {
        app.shell->run_on_main([handle] { shell_windows(*handle).hide_island(handle); });
    } else if (new_phase == static_cast<std::uint8_t>(Phase::Finishing)) {
        // The window check runs on this thread, before anything is queued.
        if (app.shell->window("island")) {
            app.shell->run_on_main([handle] { shell_windows(*handle).set_island_click_through(handle, true); });
        }
    } else {
        app.shell->run_on_main([handle] { shell_windows(*handle).create_island(handle); });
    }
}

}  // namespace zolvik

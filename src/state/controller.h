#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "state/app.h"
#include "state/snapshot.h"
#include "runtime/sync.h"

namespace zolvik {

class Microphone;
struct LiveSession;

//! The published state: one lock and one snapshot. Every change copies under the lock and publishes
//! after releasing it.
class SharedState {
public:
    explicit SharedState(Snapshot initial) : snapshot_(std::move(initial)) {}

    //! A consistent deep copy.
    Snapshot snapshot_locked() const {
        std::lock_guard lock(mutex_);
        return snapshot_;
    }
    std::uint8_t current_phase() const {
        std::lock_guard lock(mutex_);
        return snapshot_.phase;
    }

private:
    friend class Controller;
    mutable std::mutex mutex_;
    Snapshot snapshot_;
    //! Taken before `mutex_` is let go, so copies reach the pages in the order of their changes.
    std::mutex emit_mutex_;
};

//! The one shared application controller. Built once by setup, shared by every command, task and
//! window handler.
class Controller {
public:
    //! Builds the controller and stores the weak reference to itself before anyone can see it.
    static std::shared_ptr<Controller> create(AppHandle app, Snapshot initial, std::optional<std::string> device_token,
                                              std::optional<std::string> chosen_mic);

    const AppHandle& app() const { return app_; }
    App& application() const { return *app_; }
    SharedState& state() { return *state_; }
    std::weak_ptr<Controller> self_ref() const { return self_ref_; }

    Snapshot snapshot_locked() const { return state_->snapshot_locked(); }
    std::uint8_t current_phase() const { return state_->current_phase(); }

    //! The publishing pattern: change the snapshot under the lock, emit "zolvik://state" with a copy
    //! after releasing it, and refresh the indicators when the phase changed.
    void publish(const std::function<void(Snapshot&)>& change);
    //! As publish, but `change` answers false when it found nothing to change; then nothing is emitted.
    bool publish_if(const std::function<bool(Snapshot&)>& change);

    // Guarded fields, each behind its own lock.
    std::optional<std::string> device_token() const;
    void set_device_token(std::optional<std::string> token);
    std::optional<std::string> chosen_mic() const;
    void set_chosen_mic(std::optional<std::string> name);
    std::shared_ptr<Microphone> microphone() const;
    //! Replaces the microphone slot, answering what it held.
    std::shared_ptr<Microphone> exchange_microphone(std::shared_ptr<Microphone> microphone);
    //! Runs `f` with the microphone slot locked; `f` may replace what the slot holds.
    template <class F>
    decltype(auto) with_microphone(F&& f) {
        std::lock_guard lock(microphone_mutex_);
        return f(microphone_);
    }
    std::shared_ptr<LiveSession> live() const;
    std::shared_ptr<LiveSession> exchange_live(std::shared_ptr<LiveSession> session);
    //! Clears the live slot only when it still holds `session`.
    bool clear_live_if(const std::shared_ptr<LiveSession>& session);
    //! Runs `f` with the live slot locked; `f` may replace what the slot holds.
    template <class F>
    decltype(auto) with_live(F&& f) {
        std::lock_guard lock(live_mutex_);
        return f(live_);
    }
    //! Runs `f` with the live slot and the id of the recording still starting (see `claim_starting`),
    //! both under the live slot's lock.
    template <class F>
    decltype(auto) with_live_and_starting(F&& f) {
        std::lock_guard lock(live_mutex_);
        return f(live_, std::as_const(starting_id_));
    }
    //! Marks `id` as a recording that is starting: its journal and segment folder exist before it
    //! reaches the live slot, and nothing may take them for an interrupted recording's.
    void claim_starting(std::string id);
    //! Ends the mark of `id`; a mark for another id stays.
    void release_starting(const std::string& id);
    std::optional<std::chrono::steady_clock::time_point> last_link_at() const;
    void set_last_link_at(std::optional<std::chrono::steady_clock::time_point> at);

    Notify countdown_wake;
    std::atomic<std::uint8_t> mic_preview{0};
    std::atomic<std::uint8_t> countdown_cancel{0};
    std::atomic<std::uint8_t> outbox_running{0};

private:
    Controller(AppHandle app, Snapshot initial);

    AppHandle app_;
    std::shared_ptr<SharedState> state_;
    std::weak_ptr<Controller> self_ref_;

    mutable std::mutex microphone_mutex_;
    std::shared_ptr<Microphone> microphone_;
    mutable std::mutex live_mutex_;
    std::shared_ptr<LiveSession> live_;
    std::optional<std::string> starting_id_;
    mutable std::mutex device_token_mutex_;
    std::optional<std::string> device_token_;
    mutable std::mutex chosen_mic_mutex_;
    std::optional<std::string> chosen_mic_;
    mutable std::mutex last_link_mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_link_at_;
};

//! Writes a snapshot copy to every page as "zolvik://state"; a failed emit is ignored.
void emit_state(App& app, const Snapshot& copy);

//! Escape shortcut, tray image and island follow a new phase.
void refresh_indicators(Controller& ctl, std::uint8_t new_phase);

}  // namespace zolvik

#include "session/start_flow.h"

#include <chrono>

#include "state/controller.h"
#include "platform/screen_source.h"
#include "state/shell_windows.h"
#include "runtime/log.h"
#include "server/api_client.h"
#include "server/device_token.h"
#include "server/endpoints.h"
#include "server/journal.h"
#include "session/bounded_wait.h"
#include "session/append_mic_audio.h"
#include "session/capture_shared.h"
#include "session/disk_full_notice.h"
#include "session/finish.h"
#include "session/grid_task.h"
#include "session/live_session.h"
#include "session/microphone.h"
#include "session/phases.h"
#include "session/recording_sinks.h"
#include "session/relay_events.h"
#include "session/session_env.h"
#include "session/start_capture.h"
#include "server/account_refresh.h"
#include "session/stop_triggers.h"
#include "session/selected_microphone.h"
#include "session/session_log.h"

namespace zolvik {
namespace {

// The capture's own sentence for a start that never began.
constexpr const char* kCaptureDidNotStart = "The screen capture did not start.";

// Waits until the tick's deadline or a wake-up of the countdown, whichever comes first.
Task<void> countdown_tick(Controller& ctl, Millis tick) {
    auto ticket = ctl.countdown_wake.ticket();
    auto woken = [&ctl, ticket] { return ctl.countdown_wake.ticket() != ticket; };
    co_await wait_bounded(tick, woken);
}

// Holds the start's mark on its recording id from before the journal is written until the recording is
// in the live slot, or until the start gives up, however the flow ends.
class StartingMark {
public:
    StartingMark(Controller& ctl, std::string id) : ctl_(ctl), id_(std::move(id)) { ctl_.claim_starting(id_); }
    ~StartingMark() { ctl_.release_starting(id_); }
    StartingMark(const StartingMark&) = delete;
    StartingMark& operator=(const StartingMark&) = delete;

private:
    Controller& ctl_;
    std::string id_;
};

void end_failed_start(Controller& ctl, const std::string& text) {
    fail_start(ctl, text);
    release_idle_microphone(ctl);
}

}  // namespace

Task<void> countdown_and_start(std::shared_ptr<Controller> ctl, std::optional<std::string> request_id) {
    const auto& app = ctl->app();
    const auto& timings = session_timings(*app);
    shell_windows(*app).hide_popover(app);

    // Said before anything is made: a recording would show only part of the desktop.
    if (auto refusal = app->screen ? app->screen->recording_refusal() : std::nullopt) {
        end_failed_start(*ctl, *refusal);
        co_return;
    }

    auto opened = co_await ensure_microphone(ctl);
    if (!opened) {
        end_failed_start(*ctl, opened.error());
        co_return;
    }

    for (std::uint8_t n = 3; n >= 1; --n) {
        ctl->publish([n](Snapshot& s) { s.countdown = n; });
        co_await countdown_tick(*ctl, timings.countdown_tick);
        if (ctl->countdown_cancel.load(std::memory_order_acquire) != 0) {
            ctl->publish([](Snapshot& s) {
                s.phase = phase_byte(Phase::Idle);
                s.countdown.reset();
                s.request.reset();
            });
            release_idle_microphone(*ctl);
            co_return;
        }
    }
    bool starting = ctl->publish_if([](Snapshot& s) {
        if (s.phase != phase_byte(Phase::Countdown)) return false;
        s.phase = phase_byte(Phase::Starting);
        s.countdown.reset();
        return true;
    });
    if (!starting) co_return;

    auto api = api_client_from_state(*ctl);
    auto created_result = co_await create_recording(api, request_id);
    if (!created_result) {
        const auto& error = created_result.error();
        if (error.has_status(401)) forget_device_token(*ctl);
        end_failed_start(*ctl, error.text());
        co_return;
    }
    auto created = std::move(created_result).value();
    if (!check_zolvik_id(created.id)) {
        session_log()->error("[zolvik/start] the server answered with an id that is not a zolvik id; not recording");
        end_failed_start(*ctl, "The server answered with something Zolvik does not recognise. Nothing was recorded.");
        co_return;
    }
    auto segment_dir = segment_dir_for(app_data_subdir(*app, kSegmentsDir), created.id);
    if (!segment_dir) {
        session_log()->error("[zolvik/start] could not build a checked segment directory; not recording");
        end_failed_start(*ctl, "Zolvik could not prepare a place to save the recording. Nothing was recorded.");
        co_return;
    }
    auto url = api.server + "/r/" + created.id;
    publish_recording(*ctl, created.id, url, created.cap_ms);

    auto events = std::make_shared<Channel<RelayEvent>>();

    // An outbox pass between the journal's first write and the live slot must not take this recording
    // for an interrupted one.
    std::optional<StartingMark> starting_mark;
    starting_mark.emplace(*ctl, created.id);
    auto disk_full = std::make_shared<DiskFullNotice>(ctl->self_ref());
    auto outbox = app_data_subdir(*app, kOutboxDir);
    auto journal = std::make_shared<JournalRecord>();
    journal->entry = new_entry(created.id, api.server, now_ms());
    disk_full->report(write_journal(outbox, journal->entry));

    auto owner_slot = std::make_shared<RelayOwnerSlot>();
    owner_slot->set(created.relay_owner);
    if (created.relay_owner) {
        std::error_code written;
        {
            std::lock_guard lock(journal->mutex);
            if (replace_if_changed(journal->entry, *created.relay_owner))
                written = write_journal(outbox, journal->entry);
        }
        disk_full->report(written);
    }

    auto& parts = recording_parts(*app);
    RelayOwnerContext owner_context{outbox, owner_slot, journal, disk_full};
    auto relay = parts.start_relay(api.server, created.ws_audio_path, events, created.relay_owner,
                                   [owner_context](const std::string& token) { on_relay_owner(owner_context, token); });
    auto uploader = parts.start_uploader(api, created.id, *segment_dir, owner_slot);
    auto start_cell = std::make_shared<StartInstantCell>();
    ProgressContext progress_context{outbox, journal, start_cell, disk_full};
    uploader->install_progress([progress_context](std::uint32_t n) { raise_progress_mark(progress_context, n); });
    uploader->install_keep_failure([disk_full](std::error_code error) { disk_full->report(error); });
    std::weak_ptr<Controller> weak_ctl = ctl->self_ref();
    auto capture = new_capture_shared([uploader](std::vector<std::uint8_t> bytes) { uploader->on_segment_ready(std::move(bytes)); },
                                      [weak_ctl](std::string description) { on_capture_stopped(weak_ctl, description); },
                                      session_capture_timings(*app));

    std::optional<std::uint32_t> mic_rate;
    if (auto microphone = ctl->microphone()) mic_rate = microphone->sample_rate();

    Result<CaptureHandle> started = make_error(kCaptureDidNotStart);
    if (app->screen) {
        try {
            // Wrapped in an optional: the blocking pool hands back only default-constructible values.
            // Named: GCC 12 destroys a capturing closure that is a temporary in a co_await twice.
            auto source = app->screen;
            auto start = [capture, mic_rate, source] {
                return std::optional<Result<CaptureHandle>>(start_capture(capture, mic_rate, *source));
            };
            auto outcome = co_await run_blocking(std::move(start));
            if (outcome) started = std::move(*outcome);
        } catch (const std::exception& e) {
            started = make_error(e.what());
        }
    }
    if (!started) {
        co_await relay->finish(std::nullopt, timings.relay_handover);
        co_await cancel_recording(api, created.id);
        remove_journal(outbox, created.id);
        ctl->publish([](Snapshot& s) {
            s.zolvik_id.reset();
            s.url.reset();
        });
        end_failed_start(*ctl, started.error());
        co_return;
    }
    auto capture_handle = std::move(started).value();
    auto capture_started = capture_handle.started;
    start_cell->set(capture_started);

    auto live = std::make_shared<LiveSession>();
    auto [finished_tx, finished_rx] = make_signal();
    live->id = created.id;
    live->api = api;
    live->started = capture_started;
    live->relay = relay;
    live->capture = capture;
    live->uploader = uploader;
    live->gaps = std::make_shared<GapRecord>();
    live->journal = journal;
    live->capture_handle.emplace(std::move(capture_handle));
    live->finished_tx.emplace(std::move(finished_tx));
    live->finished_rx = finished_rx;

    ctl->exchange_live(live);
    starting_mark.reset();

    {
        AudioSinks sinks;
        sinks.relay_push = [live](std::span<const std::int16_t, kPcmFrameSamples> samples, std::uint64_t offset_ms) {
            live->relay->push_audio(samples, offset_ms);
        };
        sinks.mp4_tap = [capture](std::span<const float> samples, std::uint32_t rate,
                                  std::optional<std::uint64_t> offset_ms) {
            append_mic_audio(*capture, samples, rate, offset_ms);
        };
        sinks.gaps = live->gaps;
        sinks.started = live->started;
        // A stop may already have found the record in the slot and cleared the sinks: installing them
        // now would keep the microphone feeding a finished recording.
        install_recording_sinks(*ctl, std::move(sinks), [&live] { return live->stopping.load() == 0; });
    }

    // Only from starting: a finish that already began owns the phase from here on.
    mark_recording(*ctl);

    GridSource grid{capture, live->started, [live] { return live->stopping.load() != 0; }};
    spawn("zolvik_desktop_lib::session", grid_task(app, std::move(grid)));
    spawn("zolvik_desktop_lib::session", relay_event_pump(ctl, live, events));
    auto cap = Millis(created.cap_ms);
    auto cap_timer = spawn_abortable("zolvik_desktop_lib::session", cap_timer_task(ctl, live, cap));
    // A stop that began before the handle was stored found nothing to abort: the timer would hold the
    // recording and the controller until the cap. Unless the timer itself is finishing, abort it here.
    std::lock_guard lock(live->cap_timer_mutex);
    if (live->stopping.load() != 0 && !live->stopped_by_cap.load()) {
        cap_timer.abort();
        co_return;
    }
    live->cap_timer = cap_timer;
}

}  // namespace zolvik

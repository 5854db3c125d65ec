/*
 * Turns a record link carrying a request id into an on-screen prompt. handle_record_link passes
 * the link through a shared debounce, the phase, the sign-in state and a server lookup, and only
 * then publishes the Asking phase with the cleaned brief and spawns a time-out. prompt_timeout and
 * dismiss_prompt both return Asking to Idle through publish_if, so each checks the phase in the
 * same step that changes it. A generation counter ties each time-out to the raise that started it.
 */
#include "session/record_link.h"

#include <chrono>

#include "state/controller.h"
#include "state/shell_windows.h"
#include "runtime/log.h"
#include "server/api_client.h"
#include "server/device_token.h"
#include "server/endpoints.h"
#include "session/notices.h"
#include "session/phases.h"
#include "session/session_env.h"
#include "server/account_refresh.h"
#include "session/recording_permitted.h"
#include "session/session_log.h"

namespace zolvik {
namespace {

auto link_log() { return log::target(kLinkTarget); }

constexpr const char* kAlreadyRecording = "Already recording";
constexpr const char* kCouldNotCheck = "Couldn't reach Zolvik to check that request";
constexpr const char* kExpired = "That request has expired or isn't yours";

// Decided under the lock, so that of links less than the debounce apart only the first goes on. A
// burst counts from its first link: ignored links leave the instant alone.
bool accept_after_debounce(Controller& ctl, Millis debounce) {
    // One mutex for the whole process, so two links handled at once cannot both read the old
    // instant and both pass.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    auto now = std::chrono::steady_clock::now();
    // A stored instant later than now also counts as too close. With a 2 s debounce, links at 0,
    // 1.5 and 2.5 s: the second is dropped and the instant stays at 0, so the third goes on.
    if (auto last = ctl.last_link_at(); last && (now < *last || now - *last < debounce)) return false;
    ctl.set_last_link_at(now);
    return true;
}

bool is_idle_or_failed(std::uint8_t phase) {
    return phase == phase_byte(Phase::Idle) || phase == phase_byte(Phase::Failed);
}

}  // namespace

Task<void> handle_record_link(std::shared_ptr<Controller> ctl, std::string request_id) {
    const auto& app = ctl->app();
    const auto& timings = session_timings(*app);
    if (!accept_after_debounce(*ctl, timings.link_debounce)) {
        link_log()->info("[zolvik/link] a link arrived within 2 s of the last one; ignored");
        co_return;
    }
    link_log()->info("[zolvik/link] a record link arrived");

    auto phase = ctl->current_phase();
    // A recording under way gets a notice; an open prompt is left alone without one.
    if (phase_is_busy(phase)) {
        show_notice(ctl, kAlreadyRecording, timings.notice_short);
        co_return;
    }
    if (phase == phase_byte(Phase::Asking)) {
        link_log()->info("[zolvik/link] a prompt is already up; ignoring this link");
        co_return;
    }

    // A true answer is taken as not signed in, and the link is dropped after the popover opens.
    if (co_await ensure_signed_in(ctl)) {
        link_log()->info("[zolvik/link] not signed in; opening the popover");
        shell_windows(*app).show_popover(app, std::nullopt);
        co_return;
    }

    auto api = api_client_from_state(*ctl);
    auto lookup = co_await lookup_request(api, request_id);
    bool open = false;
    std::string brief_text;
    // 401 means the token is unknown; 404 and 410 fall through as a closed request; any other
    // error only shows a notice.
    if (!lookup) {
        const auto& error = lookup.error();
        if (error.has_status(401)) {
            sign_out_unknown_token(*ctl);
            co_return;
        }
        if (!error.has_status(404) && !error.has_status(410)) {
            link_log()->warn("[zolvik/link] could not ask the server about the request: {}", error.text());
            show_notice(ctl, kCouldNotCheck, timings.notice_long);
            co_return;
        }
    } else if (lookup->id == request_id && lookup->status == "open") {
        open = true;
        brief_text = lookup->brief;
    }

    if (!open) {
        // A signed-out session takes precedence over the expired notice.
        auto session = co_await fetch_session(api);
        if (session && session->signed_out) {
            sign_out_unknown_token(*ctl);
            co_return;
        }
        link_log()->info("[zolvik/link] the server has no open request for this account");
        show_notice(ctl, kExpired, timings.notice_long);
        co_return;
    }

    auto brief = sanitize_brief(brief_text);
    // Checked again because the awaited server calls let a recording start meanwhile.
    if (phase_is_busy(ctl->current_phase())) {
        show_notice(ctl, kAlreadyRecording, timings.notice_short);
        co_return;
    }
    if (!recording_permitted(*app)) {
        shell_windows(*app).hide_popover(app);
        shell_windows(*app).show_onboarding(app);
        co_return;
    }
    // The phase is tested and set in one publish, so a competing raise loses; stale recording
    // fields are cleared first.
    bool raised = ctl->publish_if([&](Snapshot& s) {
        if (!is_idle_or_failed(s.phase)) return false;
        clear_recording_fields(s);
        s.request = RequestPrompt{request_id, brief};
        s.phase = phase_byte(Phase::Asking);
        return true;
    });
    if (!raised) {
        show_notice(ctl, kAlreadyRecording, timings.notice_short);
        co_return;
    }
    shell_windows(*app).hide_popover(app);
    session_log()->info("[zolvik/link] asking: waiting for Record (nothing is recorded or sent until then)");
    // fetch_add returns the old value, so from 1 the raise gets g = 2, and any later raise moves
    // the counter past it.
    auto g = app->flags.prompt_generation.fetch_add(1) + 1;
    spawn(kSessionTarget, prompt_timeout(ctl, g));
}

void sign_out_unknown_token(Controller& ctl) {
    link_log()->info("[zolvik/link] the server does not know this device token; signing out");
    forget_device_token(ctl);
    shell_windows(ctl.application()).show_popover(ctl.app(), std::nullopt);
}

Task<void> prompt_timeout(std::shared_ptr<Controller> ctl, std::uint64_t g) {
    co_await sleep_for(session_timings(*ctl->app()).prompt_timeout);
    auto& flags = ctl->application().flags;
    bool dropped = ctl->publish_if([&](Snapshot& s) {
        // Drops only the prompt of raise g: if that prompt was dismissed and another raised, this
        // time-out leaves the new one up.
        if (s.phase != phase_byte(Phase::Asking) || flags.prompt_generation.load() != g) return false;
        s.phase = phase_byte(Phase::Idle);
        s.request.reset();
        return true;
    });
    if (dropped) {
        session_log()->info("[zolvik/link] nobody pressed Record; the prompt is gone and the request is still open");
    }
}

bool dismiss_prompt(Controller& ctl) {
    bool dismissed = ctl.publish_if([](Snapshot& s) {
        if (s.phase != phase_byte(Phase::Asking)) return false;
        s.phase = phase_byte(Phase::Idle);
        s.request.reset();
        return true;
    });
    if (dismissed) session_log()->info("[zolvik/link] the prompt was dismissed; the request is still open");
    return dismissed;
}

}  // namespace zolvik

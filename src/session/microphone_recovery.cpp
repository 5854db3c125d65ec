#include "session/microphone_recovery.h"

#include <optional>

#include "state/controller.h"
#include "runtime/log.h"
#include "session/audio_sinks.h"
#include "session/live_session.h"
#include "session/microphone.h"
#include "session/recording_sinks.h"
#include "session/selected_microphone.h"
#include "server/log_targets.h"

namespace zolvik {

void on_device_lost(std::shared_ptr<Controller> ctl) { spawn(kSessionTarget, recover_microphone(std::move(ctl))); }

bool recording_continues(Controller& ctl) {
    auto live = ctl.live();
    return live && live->stopping.load() == 0;
}

Task<void> recover_microphone(std::shared_ptr<Controller> ctl) {
    auto* raw = ctl.get();
    co_await recover_microphone(std::move(ctl), [raw] { return recording_continues(*raw); });
}

Task<void> recover_microphone(std::shared_ptr<Controller> ctl, std::function<bool()> still_recording,
                              RecoveryTimings timings) {
    auto logger = log::target(kSessionTarget);

    std::optional<AudioSinks> sinks;
    if (auto lost = ctl->microphone()) {
        std::lock_guard lock(lost->sink_slot()->mutex);
        sinks = std::move(lost->sink_slot()->sinks);
        lost->sink_slot()->sinks.reset();
    }
    close_microphone(ctl->exchange_microphone(nullptr));

    // A microphone lost while nothing recorded (the level preview) is only closed.
    if (!sinks) co_return;
    logger->warn("[zolvik/audio] the microphone went away; looking for another");

    for (;;) {
        co_await sleep_for(timings.before_attempt);
        if (!still_recording()) co_return;

        // Opening talks to the sound server and may block for a while.
        auto attempt = co_await run_blocking(
            [&ctl] { return std::optional<Result<std::shared_ptr<Microphone>>>(open_selected_microphone(*ctl)); });
        auto& opened = *attempt;
        if (!opened.ok()) {
            logger->warn("[zolvik/audio] no microphone yet: {}", opened.error());
            co_await sleep_for(timings.after_failure);
            continue;
        }

        auto microphone = std::move(opened.value());
        // Asked again under the microphone slot's lock, which the finish takes to clear the sinks: a
        // finish that began after this answer finds the new microphone and takes the sinks off it.
        if (!adopt_microphone(*ctl, microphone, *sinks, still_recording)) {
            close_microphone(microphone);
            co_return;
        }
        logger->info("[zolvik/audio] recording continues on another microphone");
        co_return;
    }
}

}  // namespace zolvik

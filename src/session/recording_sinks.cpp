/*
 * Moves a recording's audio sinks on and off the microphone in the controller's slot, each change
 * made inside with_microphone so it is ordered against the finish.
 */
#include "session/recording_sinks.h"

#include <utility>

#include "state/controller.h"
#include "session/microphone.h"

namespace zolvik {

void clear_recording_sinks(Controller& ctl) {
    ctl.with_microphone([](const std::shared_ptr<Microphone>& microphone) {
        if (microphone) set_audio_sinks(*microphone->sink_slot(), std::nullopt);
    });
}

bool install_recording_sinks(Controller& ctl, AudioSinks sinks, const std::function<bool()>& still_recording) {
    return ctl.with_microphone([&](const std::shared_ptr<Microphone>& microphone) {
        // Asked inside the slot lock, so a finish cannot clear the sinks between the check and the
        // install.
        if (!microphone || !still_recording()) return false;
        set_audio_sinks(*microphone->sink_slot(), std::move(sinks));
        return true;
    });
}

bool adopt_microphone(Controller& ctl, const std::shared_ptr<Microphone>& replacement, AudioSinks& sinks,
                      const std::function<bool()>& still_recording) {
    return ctl.with_microphone([&](std::shared_ptr<Microphone>& slot) {
        if (!still_recording()) return false;
        set_audio_sinks(*replacement->sink_slot(), std::move(sinks));
        // The old microphone is closed only after the replacement already feeds the sinks.
        close_microphone(std::exchange(slot, replacement));
        return true;
    });
}

}  // namespace zolvik

#include "session/selected_microphone.h"

#include "state/page_events.h"
#include "state/controller.h"
#include "platform/shell.h"
#include "session/audio_level.h"
#include "session/microphone_recovery.h"

namespace zolvik {

Result<std::shared_ptr<Microphone>> open_microphone(const std::optional<std::string>& name, const AppHandle& app,
                                                    std::weak_ptr<Controller> ctl) {
    if (!app || !app->audio) return make_error("No microphone is connected.");
    AudioThreadHooks hooks;
    hooks.emit_level = [app](float level) {
        if (app->shell) app->shell->emit_all(page_event::kLevel, level_payload(level));
    };
    // Weak: a microphone must not keep the controller alive, and a loss found after it is gone starts nothing.
    hooks.report_lost = [ctl = std::move(ctl)] {
        if (auto alive = ctl.lock()) on_device_lost(std::move(alive));
    };
    return open_microphone(*app->audio, name, std::move(hooks));
}

Result<std::shared_ptr<Microphone>> open_selected_microphone(Controller& ctl) {
    return open_microphone(ctl.chosen_mic(), ctl.app(), ctl.self_ref());
}

}  // namespace zolvik

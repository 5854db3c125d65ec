// Temporary definitions for steps whose owners have not landed yet. Each one is removed from this file
// when the real one lands; the file goes once it is empty.
#include "app/controller.h"
#include "app/quit.h"
#include "app/shell_hooks.h"
#include "app/startup_steps.h"
#include "platform/permissions.h"
#include "platform/shell.h"
#include "session/stop_on_quit.h"

namespace zolvik {

Result<void> ensure_microphone(Controller&) { return make_error("the microphone is not wired in this build"); }
void release_idle_microphone(Controller& ctl) {
    if (ctl.mic_preview.load() != 0 || phase_is_busy(ctl.current_phase())) return;
    ctl.exchange_microphone(nullptr);
}
void apply_recording_shortcut(const AppHandle&, bool) {}
void show_onboarding(const AppHandle&) {}
void start_outbox_task(const std::shared_ptr<Controller>&) {}
void dispatch_deep_links(const AppHandle&, const std::vector<std::string>&) {}
void spawn_updater(const AppHandle&, const std::shared_ptr<Controller>&) {}
Task<void> stop_on_quit(std::shared_ptr<Controller>) { co_return; }
void on_recording_shortcut(const AppHandle&) {}

}  // namespace zolvik

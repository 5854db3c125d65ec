// Temporary definitions for steps whose owners have not landed yet. Each one is removed from this file
// when the real one lands; the file goes once it is empty.
#include "app/controller.h"
#include "app/quit.h"
#include "app/shell_hooks.h"
#include "app/startup_steps.h"
#include "platform/permissions.h"
#include "platform/shell.h"

namespace zolvik {

void apply_recording_shortcut(const AppHandle&, bool) {}
void show_onboarding(const AppHandle&) {}

}  // namespace zolvik

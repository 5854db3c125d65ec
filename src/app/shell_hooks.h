#pragma once

#include <cstdint>
#include <memory>

#include "app/app.h"
#include "runtime/result.h"
#include "runtime/runtime.h"

namespace zolvik {

class Controller;
class Microphone;

// Operations the shell's command bodies and set-up call that live with the recording session, the
// microphone, onboarding and the shortcuts.

//! Opens the chosen microphone into the controller's slot when none is open, on the blocking pool; the
//! slot's sample rate.
Task<Result<std::uint32_t>> ensure_microphone(std::shared_ptr<Controller> ctl);
//! Closes the microphone unless a recording or the level preview needs it.
void release_idle_microphone(Controller& ctl);
//! Stops and drops a microphone that was taken out of the slot.
void close_microphone(const std::shared_ptr<Microphone>& microphone);
//! True when the microphone permission is granted.
bool mic_authorized(App& app);
//! Reads the permissions again and publishes only when one changed.
void refresh_permissions(Controller& ctl);
//! Clears the notice at once (taking the island down when idle).
void clear_notice(Controller& ctl);
//! Registers or releases the recording shortcut and publishes `hotkey`.
void apply_recording_shortcut(const AppHandle& app, bool enabled);

}  // namespace zolvik

namespace zolvik::platform {
enum class MicAuthorization;
}
namespace zolvik {
//! The snapshot's byte for a microphone authorisation status.
std::uint8_t mic_permission_byte(platform::MicAuthorization status);
}  // namespace zolvik

#pragma once

#include <cstdint>
#include <memory>

#include "state/app.h"
#include "runtime/result.h"

namespace zolvik {

class Controller;

// Operations the shell's command bodies and set-up share: permissions and the shortcuts.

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

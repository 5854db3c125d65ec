#pragma once

#include <functional>
#include <memory>

#include "session/audio_sinks.h"

namespace zolvik {

class Controller;
class Microphone;

// A recording's sinks go on and off the open microphone under the controller's microphone slot lock. The
// finish first marks the recording stopping and then clears the sinks under that lock; whoever installs
// sinks asks whether the recording still runs under the same lock. So no sinks are ever installed after
// the finish has cleared them, which would keep the microphone feeding a finished recording.

//! Takes the sinks off the microphone in the slot, if any.
void clear_recording_sinks(Controller& ctl);

//! Installs `sinks` on the microphone in the slot unless `still_recording` answers false. False (the sinks
//! dropped) when not installed, also when no microphone is open.
bool install_recording_sinks(Controller& ctl, AudioSinks sinks, const std::function<bool()>& still_recording);

//! Installs `sinks` on `replacement` and puts it into the slot, closing what was there, unless
//! `still_recording` answers false; then nothing changes and `sinks` stays with the caller.
bool adopt_microphone(Controller& ctl, const std::shared_ptr<Microphone>& replacement, AudioSinks& sinks,
                      const std::function<bool()>& still_recording);

}  // namespace zolvik

#pragma once

#include <string>
#include <vector>

namespace zolvik::test {

//! The relay's audio as a WAV file (16 kHz, mono, 16-bit): each audio frame ("ZLVK", kind 2, a 32-bit
//! millisecond offset, samples) is placed at its offset, so a reconnection's gap stays silent and the
//! sound stays in step with the video. Other frames are skipped; a later frame wins where two overlap.
std::string relay_audio_wav(const std::vector<std::string>& frames);

}  // namespace zolvik::test

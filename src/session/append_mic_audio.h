#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "session/capture_shared.h"

namespace zolvik {

//! Places microphone samples (mono, `rate` Hz) on the MP4's audio track. An offset (ms from the
//! capture's start) moves the track's position forward to where these samples belong, leaving silence
//! before them. A rate other than the track's ends the audio track (one warning); the video goes on.
//! Called on the audio thread; takes the writer lock.
void append_mic_audio(CaptureShared& shared, std::span<const float> samples, std::uint32_t rate,
                      std::optional<std::uint64_t> offset_ms);

}  // namespace zolvik

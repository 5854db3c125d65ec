#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zolvik {

//! Samples in one relay frame: 30 ms of mono audio at 16 kHz.
inline constexpr std::size_t kPcmFrameSamples = 480;
inline constexpr std::uint32_t kRelayRate = 16000;

//! Hands one frame of 16-bit samples and its offset (ms from the capture's start) to the live relay.
using RelayPush = std::function<void(std::span<const std::int16_t, kPcmFrameSamples> samples, std::uint64_t offset_ms)>;
//! Hands microphone samples at their own rate to the MP4's audio track; the first call of a pipeline
//! carries the offset (ms from the capture's start) where they belong, later calls none.
using Mp4Tap = std::function<void(std::span<const float> samples, std::uint32_t rate,
                                  std::optional<std::uint64_t> offset_ms)>;

//! Where one recording's audio has got to, and the stretches without narration after a microphone
//! change. Shared by the live session and the recording's sinks; the finish reads it.
struct GapRecord {
    std::mutex mutex;
    //! Ms from the capture's start to just past the last relay frame; nothing before the first frame.
    std::optional<std::uint64_t> audio_end_ms;
    //! (from, to) ms pairs in the order found.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
};

//! What a recording installs into the open microphone to receive its audio.
struct AudioSinks {
    RelayPush relay_push;
    Mp4Tap mp4_tap;
    std::shared_ptr<GapRecord> gaps;
    std::chrono::steady_clock::time_point started;
};

//! The microphone's sink slot: empty while no recording takes the audio. The audio thread holds the lock
//! while it calls the sinks, so swapping sinks never races a frame in flight.
struct SinkSlot {
    std::mutex mutex;
    std::optional<AudioSinks> sinks;
};

//! Drops the sinks in the slot and puts `sinks` (or none) in their place, under the slot's lock.
inline void set_audio_sinks(SinkSlot& slot, std::optional<AudioSinks> sinks) {
    std::lock_guard lock(slot.mutex);
    slot.sinks = std::move(sinks);
}

}  // namespace zolvik

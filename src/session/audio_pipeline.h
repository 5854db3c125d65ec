#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "media/resampler.h"
#include "session/audio_sinks.h"

namespace zolvik {

//! Converts one sample to 16 bits: clamped to [-1, 1], scaled by 32768 below zero and 32767 above,
//! truncated toward zero. NaN becomes 0.
std::int16_t pcm16_from_float(float x);

//! Where a new pipeline's frames start: `now` since the capture's start in whole ms, but never before
//! the end of the frames already sent. A jump of more than 100 ms past that end is entered in the
//! record's gaps (and logged). Takes the record's lock.
std::uint64_t begin_audio_offset(GapRecord& record, std::chrono::steady_clock::time_point started,
                                 std::chrono::steady_clock::time_point now);

//! One recording's audio path on one microphone: resampling to 16 kHz and cutting into 30 ms relay frames
//! whose offsets run on without holes from the pipeline's start offset.
class AudioPipeline {
public:
    //! Silence longer than this after a microphone change counts as a narration gap.
    static constexpr std::uint64_t kGapThresholdMs = 100;

    AudioPipeline(std::uint32_t rate, std::uint64_t offset_ms);

    //! Resamples `chunk` (in fixed chunks of input) and hands every complete frame to `sinks.relay_push`,
    //! moving the record's `audio_end_ms` after each.
    void feed(std::span<const float> chunk, const AudioSinks& sinks);

    //! Input samples waiting for a full resampler chunk.
    std::size_t pending_input() const { return pending_in_.size() - in_pos_; }

private:
    bool direct_;
    std::unique_ptr<media::Resampler> resampler_;
    std::vector<float> pending_in_;
    std::size_t in_pos_ = 0;
    std::vector<float> pending_out_;
    std::size_t out_pos_ = 0;
    std::uint64_t counter_;  // 16 kHz samples from the capture's start to the next frame
    std::array<std::int16_t, kPcmFrameSamples> frame_{};
};

}  // namespace zolvik

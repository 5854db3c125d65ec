/*
 * Turns microphone float samples into 16-bit PCM frames at the relay rate, each stamped with its
 * millisecond offset from the capture's start. When the input rate differs, chunks are resampled
 * in fixed blocks, then buffered and cut into frames of kPcmFrameSamples. Each frame goes to the
 * relay sink and moves the shared gap record's audio end. begin_audio_offset reads that record
 * when a new pipeline starts, logging any gap and choosing the offset to pass to the constructor.
 */
#include "session/audio_pipeline.h"

#include <algorithm>
#include <cmath>

#include "runtime/log.h"
#include "server/log_targets.h"

namespace zolvik {
namespace {

// Drops the consumed front of a buffer once it is the larger part, so appends stay amortised.
void compact(std::vector<float>& buffer, std::size_t& pos) {
    // A fully consumed buffer is simply emptied; otherwise the front is erased only when it is
    // over 4096 samples and more than half the buffer, e.g. pos 5000 in 8000.
    if (pos == buffer.size()) {
        buffer.clear();
        pos = 0;
    } else if (pos > 4096 && pos * 2 > buffer.size()) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
        pos = 0;
    }
}

}  // namespace

std::int16_t pcm16_from_float(float x) {
    if (std::isnan(x)) return 0;
    const float clamped = std::clamp(x, -1.0f, 1.0f);
    // Negative values scale by 32768 and positive ones by 32767, so -1 maps to -32768 and 1 to
    // 32767; the cast then truncates toward zero.
    const float scaled = clamped < 0 ? clamped * 32768.0f : clamped * 32767.0f;
    const auto truncated = static_cast<std::int32_t>(scaled);
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(truncated, -32768, 32767));
}

std::uint64_t begin_audio_offset(GapRecord& record, std::chrono::steady_clock::time_point started,
                                 std::chrono::steady_clock::time_point now) {
    const auto elapsed = now > started ? now - started : std::chrono::steady_clock::duration::zero();
    const auto w = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    std::lock_guard lock(record.mutex);
    // With no earlier audio, the offset is just the elapsed time.
    if (!record.audio_end_ms) return w;
    const std::uint64_t s = *record.audio_end_ms;
    // A gap is recorded only when the new start is more than kGapThresholdMs after the end of
    // earlier audio; the returned offset is never before that end, so new frames never overlap
    // earlier ones.
    if (s + AudioPipeline::kGapThresholdMs < w) {
        record.gaps.emplace_back(s, w);
        log::target(kSessionTarget)->warn("[zolvik/audio] narration gap {}..{} ms while the microphone changed", s, w);
    }
    return std::max(w, s);
}

AudioPipeline::AudioPipeline(std::uint32_t rate, std::uint64_t offset_ms)
    : direct_(rate == kRelayRate), counter_(offset_ms * kRelayRate / 1000) {
    if (!direct_) {
        auto made = media::Resampler::create(rate, kRelayRate);
        // Without a resampler the pipeline yields no frames rather than frames at the wrong rate.
        if (made.ok()) resampler_ = std::move(made.value());
    }
}

void AudioPipeline::feed(std::span<const float> chunk, const AudioSinks& sinks) {
    if (direct_) {
        pending_out_.insert(pending_out_.end(), chunk.begin(), chunk.end());
    } else {
        pending_in_.insert(pending_in_.end(), chunk.begin(), chunk.end());
        // Input is resampled only in whole blocks of kChunkFrames; any remainder waits for the
        // next chunk.
        while (pending_in_.size() - in_pos_ >= media::Resampler::kChunkFrames) {
            std::span<const float> block(pending_in_.data() + in_pos_, media::Resampler::kChunkFrames);
            if (resampler_) resampler_->process(block, pending_out_);
            in_pos_ += media::Resampler::kChunkFrames;
        }
        compact(pending_in_, in_pos_);
    }

    while (pending_out_.size() - out_pos_ >= kPcmFrameSamples) {
        for (std::size_t i = 0; i < kPcmFrameSamples; ++i) frame_[i] = pcm16_from_float(pending_out_[out_pos_ + i]);
        out_pos_ += kPcmFrameSamples;
        // The offset is taken before counter_ advances, so it marks the frame's start, while
        // audio_end_ms is set to the frame's end.
        const std::uint64_t offset = counter_ * 1000 / kRelayRate;
        counter_ += kPcmFrameSamples;
        if (sinks.relay_push) sinks.relay_push(std::span<const std::int16_t, kPcmFrameSamples>(frame_), offset);
        if (sinks.gaps) {
            std::lock_guard lock(sinks.gaps->mutex);
            sinks.gaps->audio_end_ms = counter_ * 1000 / kRelayRate;
        }
    }
    compact(pending_out_, out_pos_);
}

}  // namespace zolvik

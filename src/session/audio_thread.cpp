#include "session/audio_thread.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <thread>

namespace zolvik {

using Clock = std::chrono::steady_clock;

AudioProcessor::AudioProcessor(std::shared_ptr<SinkSlot> sink_slot, std::shared_ptr<std::atomic<bool>> stream_failed,
                               std::uint32_t rate, AudioThreadHooks hooks, AudioThreadTimings timings,
                               Clock::time_point now)
    : sink_slot_(std::move(sink_slot)),
      stream_failed_(std::move(stream_failed)),
      rate_(rate),
      hooks_(std::move(hooks)),
      timings_(timings),
      last_chunk_(now),
      level_(timings.level_every, now) {}

void AudioProcessor::report() {
    // Reported once per microphone, also when nobody is left to recover it.
    reported_ = true;
    if (hooks_.report_lost) hooks_.report_lost();
}

void AudioProcessor::on_timeout(Clock::time_point now) {
    bool has_sinks = false;
    {
        std::lock_guard lock(sink_slot_->mutex);
        has_sinks = sink_slot_->sinks.has_value();
    }
    if (reported_ || !has_sinks) return;
    if (now - last_chunk_ > timings_.loss_after || stream_failed_->load()) report();
}

void AudioProcessor::on_chunk(std::span<const float> chunk, Clock::time_point now, std::uint64_t lost_before) {
    last_chunk_ = now;
    // A stream error is a loss even in the level preview: the recovery then just closes the microphone.
    if (!reported_ && stream_failed_->load()) report();

    level_.add(chunk);
    if (auto level = level_.take_if_due(now); level && hooks_.emit_level) hooks_.emit_level(*level);

    route(chunk, now, lost_before);
}

void AudioProcessor::route(std::span<const float> chunk, Clock::time_point now, std::uint64_t lost_before) {
    // The sinks are called under the slot's lock: a recording that takes them away waits for the chunk in
    // flight, and no frame reaches a recording after its sinks are gone.
    std::lock_guard lock(sink_slot_->mutex);
    if (!sink_slot_->sinks) {
        pipeline_.reset();
        return;
    }
    const AudioSinks& sinks = *sink_slot_->sinks;
    if (pipeline_) {
        // Dropped samples become silence on both paths: the MP4's audio and the relay's frames stay on
        // the capture's clock instead of running early by what was lost. (Before a pipeline exists the
        // first chunk's arrival places the audio anyway.)
        static const std::array<float, 4096> silence{};
        while (lost_before > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(lost_before, silence.size()));
            const std::span<const float> part(silence.data(), n);
            if (sinks.mp4_tap) sinks.mp4_tap(part, rate_, std::nullopt);
            pipeline_->feed(part, sinks);
            lost_before -= n;
        }
    }
    if (!pipeline_) {
        GapRecord unshared;
        const std::uint64_t offset = begin_audio_offset(sinks.gaps ? *sinks.gaps : unshared, sinks.started, now);
        if (sinks.mp4_tap) sinks.mp4_tap(chunk, rate_, offset);
        pipeline_ = std::make_unique<AudioPipeline>(rate_, offset);
    } else if (sinks.mp4_tap) {
        sinks.mp4_tap(chunk, rate_, std::nullopt);
    }
    pipeline_->feed(chunk, sinks);
}

void audio_thread_loop(std::shared_ptr<ChunkChannel> channel, AudioProcessor processor) {
    SampleChunk chunk;
    std::uint64_t lost_before = 0;
    for (;;) {
        const auto deadline = Clock::now() + processor.timings().chunk_wait;
        switch (channel->recv_until(chunk, deadline, &lost_before)) {
            case ChunkChannel::Received::Closed: return;
            case ChunkChannel::Received::TimedOut: processor.on_timeout(Clock::now()); break;
            case ChunkChannel::Received::Chunk:
                processor.on_chunk(chunk, Clock::now(), lost_before);
                chunk = SampleChunk();
                break;
        }
    }
}

void start_audio_thread(std::shared_ptr<ChunkChannel> channel, AudioProcessor processor) {
    std::thread thread([channel = std::move(channel), processor = std::move(processor)]() mutable {
        audio_thread_loop(std::move(channel), std::move(processor));
    });
    // Named from here so that the name is there before anyone can look for it.
    pthread_setname_np(thread.native_handle(), "zolvik-audio");
    thread.detach();
}

}  // namespace zolvik

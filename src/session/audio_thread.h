#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "session/audio_level.h"
#include "session/audio_pipeline.h"
#include "session/audio_sinks.h"
#include "session/chunk_channel.h"

namespace zolvik {

//! The audio thread's durations; tests shorten them.
struct AudioThreadTimings {
    //! Longest wait for a chunk before the loss watch looks.
    std::chrono::milliseconds chunk_wait{300};
    //! A recording's microphone counts as lost after strictly more than this without a chunk.
    std::chrono::milliseconds loss_after{1500};
    //! Shortest time between two level events.
    std::chrono::milliseconds level_every{50};

    //! These timings for a stream that delivers every `interval`: the loss watch allows two deliveries'
    //! worth of silence, so a source that works in large blocks is not taken for an unplugged one.
    AudioThreadTimings for_delivery_interval(std::chrono::milliseconds interval) const {
        AudioThreadTimings widened = *this;
        widened.loss_after = std::max(loss_after, 2 * interval);
        return widened;
    }
};

//! What the audio thread reports outward.
struct AudioThreadHooks {
    //! Sends the level to the pages; failures are the callee's to ignore.
    std::function<void(float level)> emit_level;
    //! Starts the microphone recovery; called at most once per thread.
    std::function<void()> report_lost;
};

//! The audio thread's state and its two events, a chunk and a quiet wait, with the clock passed in.
class AudioProcessor {
public:
    AudioProcessor(std::shared_ptr<SinkSlot> sink_slot, std::shared_ptr<std::atomic<bool>> stream_failed,
                   std::uint32_t rate, AudioThreadHooks hooks, AudioThreadTimings timings,
                   std::chrono::steady_clock::time_point now);

    //! `lost_before`: samples the callback had to drop just before this chunk; a running recording gets
    //! them as silence at their place.
    void on_chunk(std::span<const float> chunk, std::chrono::steady_clock::time_point now,
                  std::uint64_t lost_before = 0);
    //! No chunk came within the wait.
    void on_timeout(std::chrono::steady_clock::time_point now);

    bool reported() const { return reported_; }
    const AudioThreadTimings& timings() const { return timings_; }

private:
    void report();
    void route(std::span<const float> chunk, std::chrono::steady_clock::time_point now, std::uint64_t lost_before);

    std::shared_ptr<SinkSlot> sink_slot_;
    std::shared_ptr<std::atomic<bool>> stream_failed_;
    std::uint32_t rate_;
    AudioThreadHooks hooks_;
    AudioThreadTimings timings_;
    std::chrono::steady_clock::time_point last_chunk_;
    bool reported_ = false;
    LevelMeter level_;
    std::unique_ptr<AudioPipeline> pipeline_;
};

//! Runs the processor on chunks from `channel` until the channel is closed and drained.
void audio_thread_loop(std::shared_ptr<ChunkChannel> channel, AudioProcessor processor);

//! Starts the detached "zolvik-audio" thread running audio_thread_loop.
void start_audio_thread(std::shared_ptr<ChunkChannel> channel, AudioProcessor processor);

}  // namespace zolvik

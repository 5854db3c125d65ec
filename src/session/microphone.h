#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio_host.h"
#include "runtime/result.h"
#include "session/audio_sinks.h"
#include "session/audio_thread.h"

namespace zolvik {

//! One open microphone. Closing or destroying it stops the stream; its audio thread then ends on its own
//! once it has handled what was queued.
class Microphone {
public:
    Microphone(std::unique_ptr<platform::InputStream> stream, std::shared_ptr<SinkSlot> sink_slot,
               std::uint32_t sample_rate);
    ~Microphone();
    Microphone(const Microphone&) = delete;
    Microphone& operator=(const Microphone&) = delete;

    //! Stops the stream now, even while other holders keep the object. Safe to call more than once.
    void close();

    //! Where a recording installs its sinks; the audio thread reads it.
    const std::shared_ptr<SinkSlot>& sink_slot() const { return sink_slot_; }
    //! The device's rate, the rate of every chunk this microphone produces.
    std::uint32_t sample_rate() const { return sample_rate_; }

private:
    std::mutex stream_mutex_;
    std::unique_ptr<platform::InputStream> stream_;
    std::shared_ptr<SinkSlot> sink_slot_;
    std::uint32_t sample_rate_;
};

//! The sentence for the person for an audio host's error text.
std::string microphone_error_text(const std::string& host_text);

//! Opens the device named `name` (exactly), else the system default, starts its stream and its
//! "zolvik-audio" thread. The error is a sentence for the person.
Result<std::shared_ptr<Microphone>> open_microphone(platform::AudioHost& host, const std::optional<std::string>& name,
                                   AudioThreadHooks hooks, AudioThreadTimings timings = {});

//! The stream's data callback for one sample format: down-mixes each buffer to mono float and sends it on
//! without waiting. Nothing for a format that cannot be captured.
//! Stops and drops a microphone that was taken out of its slot. Nothing for none.
void close_microphone(const std::shared_ptr<Microphone>& microphone);

platform::AudioDataCallback make_chunk_callback(platform::SampleFormat format, std::uint16_t channels,
                                                std::shared_ptr<ChunkChannel> channel);

}  // namespace zolvik

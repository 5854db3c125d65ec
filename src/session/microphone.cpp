/*
 * Opens an audio input device and turns its raw buffers into mono float chunks for the audio
 * thread. `open_microphone` takes the named device or the default one, reads its default config
 * and builds a data callback for its sample format with `make_chunk_callback`. It then starts the
 * stream and starts the audio thread on the same `ChunkChannel`, sharing a failure flag and the
 * `SinkSlot`. The returned `Microphone` owns the stream; `close` moves the stream out under a
 * mutex and destroys it, which releases the callback. `microphone_error_text` turns host error
 * text into a sentence for the person.
 */
#include "session/microphone.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "runtime/log.h"
#include "server/log_targets.h"

namespace zolvik {
namespace {

template <class T>
float to_float(const unsigned char* at) {
    T value;
    // The buffer is raw bytes, so the sample is copied out with `memcpy` rather than read through
    // a cast pointer that might be misaligned.
    std::memcpy(&value, at, sizeof value);
    if constexpr (std::is_same_v<T, float>) {
        return value;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        // Full scale maps to [-1, 1). For example, the minimum int32 value gives -1.0, and an
        // int16 value of 16384 gives 0.5.
        return static_cast<float>(value) * (1.0f / 2147483648.0f);
    } else {
        return static_cast<float>(value) * (1.0f / 32768.0f);
    }
}

template <class T>
platform::AudioDataCallback chunk_callback(std::uint16_t channels, std::shared_ptr<ChunkChannel> channel) {
    // A channel count of zero is treated as one, which keeps the frame stride and the divisor
    // nonzero.
    const std::size_t e = channels <= 1 ? 1 : channels;
    auto sender = std::make_shared<ChunkSender>(std::move(channel));
    return [e, sender](const void* data, std::size_t bytes) {
        const auto* in = static_cast<const unsigned char*>(data);
        const std::size_t n = bytes / sizeof(T);
        // Bytes that do not fill a whole frame are dropped. For example, 36 bytes of stereo float
        // is 9 samples, which makes 4 frames, and the last sample is ignored.
        SampleChunk chunk(n / e);
        // A stretch the host lost stays in place as silence, so what follows keeps its time.
        if (!in) {
            sender->try_send(std::move(chunk));
            return;
        }
        for (std::size_t frame = 0; frame < chunk.size(); ++frame) {
            float sum = 0;
            for (std::size_t c = 0; c < e; ++c) sum += to_float<T>(in + (frame * e + c) * sizeof(T));
            // Each frame's channels are averaged into a single mono sample.
            chunk[frame] = sum / static_cast<float>(e);
        }
        // A full channel means the audio thread is behind: the chunk is lost rather than the host held up.
        sender->try_send(std::move(chunk));
    };
}

}  // namespace

Microphone::Microphone(std::unique_ptr<platform::InputStream> stream, std::shared_ptr<SinkSlot> sink_slot,
                       std::uint32_t sample_rate)
    : stream_(std::move(stream)), sink_slot_(std::move(sink_slot)), sample_rate_(sample_rate) {}

Microphone::~Microphone() { close(); }

void Microphone::close() {
    std::unique_ptr<platform::InputStream> stream;
    {
        std::lock_guard lock(stream_mutex_);
        // The stream is taken out under the lock but destroyed after the lock is released. A
        // second `close` then finds it null, and the mutex is never held while the stream is being
        // torn down.
        stream = std::move(stream_);
    }
    // Destroying the stream releases its data callback, which closes the chunk channel.
    stream.reset();
}

void close_microphone(const std::shared_ptr<Microphone>& microphone) {
    if (microphone) microphone->close();
}

std::string microphone_error_text(const std::string& host_text) {
    std::string lower = host_text;
    // Text is lowercased so the permission check ignores case. The cast to `unsigned char` keeps
    // `tolower` defined for bytes above 127.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("permission") != std::string::npos || lower.find("not permitted") != std::string::npos ||
        lower.find("denied") != std::string::npos) {
        return "Zolvik can't hear you: allow the microphone in the sound settings or the audio server.";
    }
    return fmt::format("The microphone could not be opened ({}).", host_text);
}

platform::AudioDataCallback make_chunk_callback(platform::SampleFormat format, std::uint16_t channels,
                                                std::shared_ptr<ChunkChannel> channel) {
    switch (format) {
        case platform::SampleFormat::F32: return chunk_callback<float>(channels, std::move(channel));
        case platform::SampleFormat::I32: return chunk_callback<std::int32_t>(channels, std::move(channel));
        case platform::SampleFormat::I16: return chunk_callback<std::int16_t>(channels, std::move(channel));
        // A null callback for an unknown format is reported by `open_microphone` as an unsupported
        // format.
        default: return nullptr;
    }
}

Result<std::shared_ptr<Microphone>> open_microphone(platform::AudioHost& host, const std::optional<std::string>& name,
                                   AudioThreadHooks hooks, AudioThreadTimings timings) {
    auto logger = log::target(kSessionTarget);

    std::optional<platform::AudioDevice> device;
    // The name must match exactly. If it matches nothing, or the device list cannot be read, the
    // code warns and falls back to the system default.
    if (name) {
        auto devices = host.input_devices();
        if (devices.ok()) {
            auto it = std::find_if(devices->begin(), devices->end(),
                                   [&](const platform::AudioDevice& d) { return d.name == *name; });
            if (it != devices->end()) device = *it;
        }
        if (!device) logger->warn("[zolvik/audio] {} is not connected; using the system default", *name);
    }
    if (!device) device = host.default_input_device();
    if (!device) return make_error("No microphone is connected.");

    logger->info("[zolvik/audio] opened {}", device->name);

    auto config = host.default_input_config(*device);
    if (!config.ok()) return make_error(microphone_error_text(config.error()));
    const std::uint32_t rate = config->sample_rate;

    auto channel = std::make_shared<ChunkChannel>();
    // Shared by the stream's error callback, which sets it, and the `AudioProcessor`, which
    // receives it.
    auto stream_failed = std::make_shared<std::atomic<bool>>(false);
    auto sink_slot = std::make_shared<SinkSlot>();

    auto on_data = make_chunk_callback(config->format, config->channels, channel);
    if (!on_data) {
        return make_error(fmt::format("This microphone's sample format ({}) is not supported.",
                                      platform::sample_format_name(config->format)));
    }
    auto on_error = [stream_failed](const std::string& text) {
        log::target(kSessionTarget)->warn("[zolvik/audio] stream error: {}", text);
        stream_failed->store(true);
    };

    auto stream = host.build_input_stream(*device, *config, std::move(on_data), std::move(on_error));
    if (!stream.ok()) return make_error(microphone_error_text(stream.error()));
    if (auto started = stream.value()->start(); !started.ok()) return make_error(microphone_error_text(started.error()));

    const auto interval = stream.value()->delivery_interval();
    // The loss timings are adjusted to how often the device delivers sound. The interval is logged
    // only when that adjustment changes `loss_after`.
    const auto watched = timings.for_delivery_interval(interval);
    if (watched.loss_after != timings.loss_after)
        logger->info("[zolvik/audio] {} hands over its sound every {} ms", device->name, interval.count());
    // The audio thread is started before the `Microphone` exists. It holds the channel and the
    // sink slot, so it ends once destroying the stream has closed the channel.
    start_audio_thread(channel, AudioProcessor(sink_slot, stream_failed, rate, std::move(hooks), watched,
                                               std::chrono::steady_clock::now()));

    return std::make_shared<Microphone>(std::move(stream.value()), std::move(sink_slot), rate);
}

}  // namespace zolvik


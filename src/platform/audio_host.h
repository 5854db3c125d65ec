#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace zolvik::platform {

//! The sample formats an audio host may report for a device. Only F32, I32 and I16 can be captured;
//! the rest exist so that a refusal can name what the device offers.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64, Other };

//! The host's short name of a format: "I16", "F32", "U8", "I24" ...
std::string_view sample_format_name(SampleFormat format);

//! Bytes per sample of the formats that can be captured; 0 for the others.
std::size_t sample_format_bytes(SampleFormat format);

//! One input device. `name` is what the person sees and chooses by; `id` is the host's own key.
struct AudioDevice {
    std::string id;
    std::string name;
    std::uint16_t input_channels = 0;
};

//! A device's default input configuration.
struct InputConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
};

//! Receives one buffer of interleaved samples in the stream's format. A null `data` with a size is a
//! stretch of that many bytes the host lost (a hole in its buffer). Runs on the host's callback
//! thread: it must not lock, wait or log.
using AudioDataCallback = std::function<void(const void* data, std::size_t bytes)>;
//! Receives a readable text for a stream failure (device gone, server gone ...). Host callback thread.
using AudioErrorCallback = std::function<void(const std::string& text)>;

//! A built input stream. Destroying it stops the capture; the two callbacks are destroyed with it and are
//! never called once the destructor has returned.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual Result<void> start() = 0;
    //! How much sound the host hands over at once, as time: a source that only works in large blocks
    //! is silent that long between deliveries. Zero when the host does not say.
    virtual std::chrono::milliseconds delivery_interval() const { return std::chrono::milliseconds{0}; }
};

//! The system's audio input: devices, their default configuration and capture streams.
class AudioHost {
public:
    virtual ~AudioHost() = default;

    virtual Result<std::vector<AudioDevice>> input_devices() = 0;
    //! The system's default input device, or nothing when there is none.
    virtual std::optional<AudioDevice> default_input_device() = 0;
    virtual Result<InputConfig> default_input_config(const AudioDevice& device) = 0;
    //! Builds a stream of `config.channels` channels at `config.sample_rate` in `config.format` with the
    //! host's default buffer size. The stream does not deliver data before start().
    virtual Result<std::unique_ptr<InputStream>> build_input_stream(const AudioDevice& device,
                                                                    const InputConfig& config,
                                                                    AudioDataCallback on_data,
                                                                    AudioErrorCallback on_error) = 0;
};

}  // namespace zolvik::platform

#pragma once

#include <memory>

#include "platform/audio_host.h"

namespace zolvik::platform {

//! The audio host on the desktop's sound server (PulseAudio, or PipeWire's pulse server). Input devices
//! are the server's sources other than monitors; a device's default configuration is its sample spec.
//! Streams never move to another source: a vanished device fails its stream.
class PulseAudioHost : public AudioHost {
public:
    //! Starts the client's event thread; the server connection is made on first use and again after it
    //! was lost.
    static Result<std::unique_ptr<PulseAudioHost>> create();
    ~PulseAudioHost() override;

    Result<std::vector<AudioDevice>> input_devices() override;
    std::optional<AudioDevice> default_input_device() override;
    Result<InputConfig> default_input_config(const AudioDevice& device) override;
    Result<std::unique_ptr<InputStream>> build_input_stream(const AudioDevice& device, const InputConfig& config,
                                                            AudioDataCallback on_data,
                                                            AudioErrorCallback on_error) override;

    struct Core;

private:
    explicit PulseAudioHost(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

}  // namespace zolvik::platform

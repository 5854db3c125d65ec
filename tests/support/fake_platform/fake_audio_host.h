#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_host.h"

namespace zolvik::testing {

//! An audio host in memory: devices with their configurations, and streams that a test plays
//! microphone buffers and stream errors into. Every refusal can be set up as a text.
class FakeAudioHost : public platform::AudioHost {
public:
    FakeAudioHost();
    ~FakeAudioHost() override;

    //! Adds a device (its name doubles as its id); the first one added becomes the default.
    void add_device(const std::string& name, platform::InputConfig config);
    //! Removes a device; its running streams get a stream error, as when it is unplugged.
    void remove_device(const std::string& name);
    void set_default(std::optional<std::string> name);

    void fail_listing(std::optional<std::string> text);
    void fail_config(std::optional<std::string> text);
    void fail_build(std::optional<std::string> text);
    void fail_start(std::optional<std::string> text);
    //! Runs `watcher` on the thread that builds each stream, just before it is built, so a test can see
    //! where devices are opened.
    void on_build(std::function<void()> watcher);
    //! The delivery interval that streams built from now on report.
    void set_delivery_interval(std::chrono::milliseconds interval);

    //! Delivers one buffer of interleaved samples to the newest running stream, as the host's callback
    //! thread would. False when no stream is running.
    bool play_bytes(const void* data, std::size_t bytes);
    template <class T>
    bool play(std::span<const T> samples) {
        return play_bytes(samples.data(), samples.size_bytes());
    }
    template <class T>
    bool play(const std::vector<T>& samples) {
        return play(std::span<const T>(samples));
    }
    //! Reports a stream error on every running stream.
    void fail_streams(const std::string& text);

    //! Streams built and not yet destroyed.
    std::size_t live_streams() const;
    //! The device of the newest stream that is running (started and not destroyed).
    std::optional<std::string> running_device() const;
    //! How many streams were ever built.
    std::size_t streams_built() const;

    Result<std::vector<platform::AudioDevice>> input_devices() override;
    std::optional<platform::AudioDevice> default_input_device() override;
    Result<platform::InputConfig> default_input_config(const platform::AudioDevice& device) override;
    Result<std::unique_ptr<platform::InputStream>> build_input_stream(const platform::AudioDevice& device,
                                                                      const platform::InputConfig& config,
                                                                      platform::AudioDataCallback on_data,
                                                                      platform::AudioErrorCallback on_error) override;

    struct StreamState;

private:
    class Stream;
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace zolvik::testing

/*
 * Keeps an audio host in memory. Devices, the default device and the texts that make calls fail
 * all live in one Shared block behind a recursive mutex. Each built stream gets a StreamState that
 * its Stream and Shared's list both hold. A test sets up devices and failures, the code under test
 * lists devices and builds and starts streams, and then the test delivers buffers with play_bytes
 * or errors with remove_device and fail_streams. Those calls run the stream callbacks on the
 * test's thread while holding the lock. Destroying a Stream takes its state out of the list, so
 * later deliveries skip it.
 */
#include "support/fake_platform/fake_audio_host.h"

#include <algorithm>

namespace zolvik::testing {

// alive turns false when the Stream is destroyed; started turns true only after a successful
// start().
struct FakeAudioHost::StreamState {
    std::string device;
    std::chrono::milliseconds delivery_interval{0};
    platform::AudioDataCallback on_data;
    platform::AudioErrorCallback on_error;
    bool started = false;
    bool alive = true;
};

// Streams keep the shared part alive, so a stream may outlive the host object in a test's teardown.
struct FakeAudioHost::Shared {
    // Recursive: a data callback may destroy the stream it belongs to.
    std::recursive_mutex mutex;
    // Kept in the order added; when the default is removed, the front one takes its place.
    std::vector<std::pair<std::string, platform::InputConfig>> devices;
    std::optional<std::string> default_name;
    // Each set text makes the matching call fail with that text; nullopt makes the call succeed
    // again.
    std::optional<std::string> listing_error, config_error, build_error, start_error;
    // The newest stream is last, which is why play_bytes and running_device scan backwards.
    std::vector<std::shared_ptr<StreamState>> streams;
    // Counts every successful build and never goes down, unlike the list of streams.
    std::size_t built = 0;
    std::function<void()> build_watcher;
    // Copied into each stream when it is built, so a later change leaves existing streams alone.
    std::chrono::milliseconds delivery_interval{0};
};

class FakeAudioHost::Stream : public platform::InputStream {
public:
    Stream(std::shared_ptr<Shared> shared, std::shared_ptr<StreamState> state)
        : shared_(std::move(shared)), state_(std::move(state)) {}
    ~Stream() override {
        platform::AudioDataCallback on_data;
        platform::AudioErrorCallback on_error;
        {
            std::lock_guard lock(shared_->mutex);
            // Marking the state dead and dropping it from the list happen under the same lock that
            // delivery takes, so no delivery or error can start on this stream afterwards.
            state_->alive = false;
            on_data = std::move(state_->on_data);
            on_error = std::move(state_->on_error);
            auto& list = shared_->streams;
            // Erased by pointer identity, so only this stream's state leaves the list.
            list.erase(std::remove(list.begin(), list.end(), state_), list.end());
        }
        // The callbacks die here, after the stream can no longer call them.
    }
    Result<void> start() override {
        std::lock_guard lock(shared_->mutex);
        // The start error is checked on every call; on failure started stays false, so play_bytes
        // skips the stream.
        if (shared_->start_error) return make_error(*shared_->start_error);
        state_->started = true;
        return ok();
    }
    std::chrono::milliseconds delivery_interval() const override { return state_->delivery_interval; }

private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<StreamState> state_;
};

FakeAudioHost::FakeAudioHost() : shared_(std::make_shared<Shared>()) {}
FakeAudioHost::~FakeAudioHost() = default;

void FakeAudioHost::add_device(const std::string& name, platform::InputConfig config) {
    std::lock_guard lock(shared_->mutex);
    shared_->devices.emplace_back(name, config);
    // Only when no default is set does the added device become it, so after set_default(nullopt)
    // the next device added becomes the default.
    if (!shared_->default_name) shared_->default_name = name;
}

void FakeAudioHost::remove_device(const std::string& name) {
    std::lock_guard lock(shared_->mutex);
    auto& devices = shared_->devices;
    devices.erase(std::remove_if(devices.begin(), devices.end(), [&](auto& d) { return d.first == name; }),
                  devices.end());
    // Removing the default promotes the first device left: with A, B and C and A the default,
    // removing A makes B the default.
    if (shared_->default_name == name) {
        shared_->default_name.reset();
        if (!devices.empty()) shared_->default_name = devices.front().first;
    }
    // A copy, because an error callback may destroy its stream and erase from the list while it is
    // being walked; the copy also keeps each state alive.
    auto streams = shared_->streams;
    for (auto& stream : streams)
        if (stream->device == name && stream->alive && stream->on_error)
            stream->on_error("The device is no longer available");
}

void FakeAudioHost::set_delivery_interval(std::chrono::milliseconds interval) {
    std::lock_guard lock(shared_->mutex);
    shared_->delivery_interval = interval;
}

void FakeAudioHost::set_default(std::optional<std::string> name) {
    std::lock_guard lock(shared_->mutex);
    shared_->default_name = std::move(name);
}

void FakeAudioHost::fail_listing(std::optional<std::string> text) {
    std::lock_guard lock(shared_->mutex);
    shared_->listing_error = std::move(text);
}
void FakeAudioHost::fail_config(std::optional<std::string> text) {
    std::lock_guard lock(shared_->mutex);
    shared_->config_error = std::move(text);
}
void FakeAudioHost::on_build(std::function<void()> watcher) {
    std::lock_guard lock(shared_->mutex);
    shared_->build_watcher = std::move(watcher);
}

void FakeAudioHost::fail_build(std::optional<std::string> text) {
    std::lock_guard lock(shared_->mutex);
    shared_->build_error = std::move(text);
}
void FakeAudioHost::fail_start(std::optional<std::string> text) {
    std::lock_guard lock(shared_->mutex);
    shared_->start_error = std::move(text);
}

bool FakeAudioHost::play_bytes(const void* data, std::size_t bytes) {
    std::lock_guard lock(shared_->mutex);
    // Only the newest started stream gets the buffer; older streams that are still running get
    // nothing.
    for (auto it = shared_->streams.rbegin(); it != shared_->streams.rend(); ++it) {
        // A copy of the pointer keeps the state alive if the callback destroys its own stream.
        auto stream = *it;
        if (stream->alive && stream->started && stream->on_data) {
            stream->on_data(data, bytes);
            return true;
        }
    }
    return false;
}

void FakeAudioHost::fail_streams(const std::string& text) {
    std::lock_guard lock(shared_->mutex);
    // The same copy as in remove_device, for the same reason.
    auto streams = shared_->streams;
    for (auto& stream : streams)
        if (stream->alive && stream->on_error) stream->on_error(text);
}

std::size_t FakeAudioHost::live_streams() const {
    std::lock_guard lock(shared_->mutex);
    // Destroyed streams leave the list, so this counts streams built and not yet destroyed.
    return shared_->streams.size();
}

std::optional<std::string> FakeAudioHost::running_device() const {
    std::lock_guard lock(shared_->mutex);
    for (auto it = shared_->streams.rbegin(); it != shared_->streams.rend(); ++it)
        if ((*it)->alive && (*it)->started) return (*it)->device;
    return std::nullopt;
}

std::size_t FakeAudioHost::streams_built() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->built;
}

Result<std::vector<platform::AudioDevice>> FakeAudioHost::input_devices() {
    std::lock_guard lock(shared_->mutex);
    // A listing error fails the whole listing, not single devices.
    if (shared_->listing_error) return make_error(*shared_->listing_error);
    std::vector<platform::AudioDevice> out;
    // The name serves as both id and name; the channel count comes from the device's
    // configuration.
    for (auto& [name, config] : shared_->devices) out.push_back({name, name, config.channels});
    return out;
}

std::optional<platform::AudioDevice> FakeAudioHost::default_input_device() {
    std::lock_guard lock(shared_->mutex);
    // A default naming no listed device answers nothing, as after set_default("X") with no device
    // "X".
    if (!shared_->default_name) return std::nullopt;
    for (auto& [name, config] : shared_->devices)
        if (name == *shared_->default_name) return platform::AudioDevice{name, name, config.channels};
    return std::nullopt;
}

Result<platform::InputConfig> FakeAudioHost::default_input_config(const platform::AudioDevice& device) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->config_error) return make_error(*shared_->config_error);
    // Matched by id, which equals the name; a device removed after being listed ends in the error
    // below.
    for (auto& [name, config] : shared_->devices)
        if (name == device.id) return config;
    return make_error("The device is no longer available");
}

Result<std::unique_ptr<platform::InputStream>> FakeAudioHost::build_input_stream(const platform::AudioDevice& device,
                                                                                  const platform::InputConfig&,
                                                                                  platform::AudioDataCallback on_data,
                                                                                  platform::AudioErrorCallback on_error) {
    std::lock_guard lock(shared_->mutex);
    // The watcher runs under the host lock and before the build error check, so it sees failing
    // builds too; the recursive mutex lets it call back into the host.
    if (shared_->build_watcher) shared_->build_watcher();
    if (shared_->build_error) return make_error(*shared_->build_error);
    auto state = std::make_shared<StreamState>();
    state->device = device.id;
    state->delivery_interval = shared_->delivery_interval;
    state->on_data = std::move(on_data);
    state->on_error = std::move(on_error);
    // Registered before the Stream exists, so play_bytes can reach it once started.
    shared_->streams.push_back(state);
    // Only successful builds are counted.
    ++shared_->built;
    // The Stream holds the shared block, so it keeps working if the host object goes first.
    return std::unique_ptr<platform::InputStream>(new Stream(shared_, state));
}

}  // namespace zolvik::testing

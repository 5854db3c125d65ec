#include "linux/pulse_audio_host.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zolvik::platform {

namespace {

// Long enough for a busy server, short enough that a hung one does not hang the caller.
constexpr std::chrono::milliseconds kServerTimeout{5000};
// The capture buffer. Each one wakes two threads; 25 ms keeps that at 40 a second while a level still
// comes every 50 ms and a relay frame (30 ms) waits at most one buffer.
constexpr pa_usec_t kFragmentUsec = 25 * PA_USEC_PER_MSEC;

SampleFormat format_of(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_FLOAT32NE: return SampleFormat::F32;
        case PA_SAMPLE_S32NE: return SampleFormat::I32;
        case PA_SAMPLE_S16NE: return SampleFormat::I16;
        case PA_SAMPLE_U8: return SampleFormat::U8;
        case PA_SAMPLE_S24NE:
        case PA_SAMPLE_S24_32NE: return SampleFormat::I24;
        default: return SampleFormat::Other;
    }
}

// The highest rate asked of the server: the MP4's audio track takes no rate above it.
constexpr std::uint32_t kMaxCaptureRate = 48000;

// What a stream asks of a source. The server converts formats and rates for its clients, so a 24-bit
// source is read as 32-bit integers (no bits lost) and a faster one at 48 kHz, instead of refusing the
// device or recording an MP4 without sound. Other formats are reported as they are.
InputConfig capture_config(const pa_sample_spec& spec) {
    InputConfig config{spec.rate, spec.channels, format_of(spec.format)};
    switch (spec.format) {
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE: config.format = SampleFormat::I32; break;
        default: break;
    }
    config.sample_rate = std::min(config.sample_rate, kMaxCaptureRate);
    return config;
}

pa_sample_format_t pulse_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
        case SampleFormat::I32: return PA_SAMPLE_S32NE;
        case SampleFormat::I16: return PA_SAMPLE_S16NE;
        default: return PA_SAMPLE_INVALID;
    }
}

struct SourceInfo {
    AudioDevice device;
    pa_sample_spec spec{};
    pa_channel_map map{};
    bool monitor = false;
};

SourceInfo source_from(const pa_source_info& info) {
    SourceInfo out;
    out.device.id = info.name ? info.name : "";
    out.device.name = info.description && *info.description ? info.description : out.device.id;
    out.device.input_channels = info.sample_spec.channels;
    out.spec = info.sample_spec;
    out.map = info.channel_map;
    out.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
    return out;
}

}  // namespace

// The client's event thread and its connection. Everything that touches them holds the thread's lock.
struct PulseAudioHost::Core {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;

    ~Core() {
        if (!loop) return;
        pa_threaded_mainloop_lock(loop);
        drop_context_locked();
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }

    class Lock {
    public:
        explicit Lock(pa_threaded_mainloop* loop) : loop_(pa_threaded_mainloop_in_thread(loop) ? nullptr : loop) {
            if (loop_) pa_threaded_mainloop_lock(loop_);
        }
        ~Lock() {
            if (loop_) pa_threaded_mainloop_unlock(loop_);
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    void drop_context_locked() {
        if (!context) return;
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }

    std::string last_error_locked() const {
        return context ? pa_strerror(pa_context_errno(context)) : "Connection terminated";
    }

    // Waits on the event thread's signal until `done` holds or the time-out passes; false on time-out.
    bool wait_locked(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kServerTimeout;
        struct Timer {
            bool fired = false;
            pa_threaded_mainloop* loop;
        } timer{false, loop};
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        timeval when{};
        pa_timeval_add(pa_gettimeofday(&when), static_cast<pa_usec_t>(kServerTimeout.count()) * PA_USEC_PER_MSEC);
        pa_time_event* event = api->time_new(
            api, &when,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
                auto* t = static_cast<Timer*>(user);
                t->fired = true;
                pa_threaded_mainloop_signal(t->loop, 0);
            },
            &timer);
        bool ok = true;
        while (!done()) {
            if (timer.fired || std::chrono::steady_clock::now() >= deadline) {
                ok = false;
                break;
            }
            pa_threaded_mainloop_wait(loop);
        }
        api->time_free(event);
        return ok;
    }

    Result<void> connect_locked() {
        if (context) {
            const auto state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) return ok();
            drop_context_locked();
        }
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Zolvik");
        if (!context) return make_error("Could not create a sound server client");
        pa_context_set_state_callback(
            context, [](pa_context*, void* user) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(user), 0); },
            loop);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            auto text = last_error_locked();
            drop_context_locked();
            return make_error(text);
        }
        bool settled = wait_locked([&] {
            const auto state = pa_context_get_state(context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (!settled) {
            drop_context_locked();
            return make_error("The sound server did not answer");
        }
        if (pa_context_get_state(context) != PA_CONTEXT_READY) {
            auto text = last_error_locked();
            drop_context_locked();
            return make_error(text);
        }
        return ok();
    }

    // Runs one query to its end; `start` issues it with the given user pointer.
    Result<void> run_locked(const std::function<pa_operation*()>& start) {
        pa_operation* operation = start();
        if (!operation) return make_error(last_error_locked());
        bool finished = wait_locked([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        if (!finished) pa_operation_cancel(operation);
        const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
        pa_operation_unref(operation);
        if (!finished) return make_error("The sound server did not answer");
        if (!done) return make_error(last_error_locked());
        return ok();
    }

    Result<std::vector<SourceInfo>> sources_locked() {
        if (auto connected = connect_locked(); !connected.ok()) return make_error(connected.error());
        struct Query {
            std::vector<SourceInfo> found;
            pa_threaded_mainloop* loop;
        } query{{}, loop};
        auto ran = run_locked([&] {
            return pa_context_get_source_info_list(
                context,
                [](pa_context*, const pa_source_info* info, int eol, void* user) {
                    auto* q = static_cast<Query*>(user);
                    if (eol == 0 && info) q->found.push_back(source_from(*info));
                    if (eol != 0) pa_threaded_mainloop_signal(q->loop, 0);
                },
                &query);
        });
        if (!ran.ok()) return make_error(ran.error());
        return std::move(query.found);
    }

    Result<std::string> default_source_name_locked() {
        if (auto connected = connect_locked(); !connected.ok()) return make_error(connected.error());
        struct Query {
            std::string name;
            pa_threaded_mainloop* loop;
        } query{{}, loop};
        auto ran = run_locked([&] {
            return pa_context_get_server_info(
                context,
                [](pa_context*, const pa_server_info* info, void* user) {
                    auto* q = static_cast<Query*>(user);
                    if (info && info->default_source_name) q->name = info->default_source_name;
                    pa_threaded_mainloop_signal(q->loop, 0);
                },
                &query);
        });
        if (!ran.ok()) return make_error(ran.error());
        return std::move(query.name);
    }
};

namespace {

// What the stream's server-side callbacks reach. Lives as long as the stream object.
struct PulseStreamCallbacks {
    AudioDataCallback on_data;
    AudioErrorCallback on_error;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::size_t batch_bytes = 0;        // what is gathered before the data callback runs
    std::vector<std::uint8_t> gathered;  // reused, so a delivery allocates nothing
    bool ready = false;
    bool failed = false;
};

void on_stream_state(pa_stream* stream, void* user) {
    auto* callbacks = static_cast<PulseStreamCallbacks*>(user);
    const auto state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) callbacks->ready = true;
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && callbacks->ready && !callbacks->failed) {
        // A vanished source, a killed stream or a lost server all end here.
        callbacks->failed = true;
        const int error = pa_context_errno(callbacks->context);
        if (callbacks->on_error)
            callbacks->on_error(error == PA_OK ? std::string("The stream was closed by the sound server")
                                               : std::string(pa_strerror(error)));
    }
    pa_threaded_mainloop_signal(callbacks->loop, 0);
}

void on_stream_read(pa_stream* stream, std::size_t, void* user) {
    auto* callbacks = static_cast<PulseStreamCallbacks*>(user);
    // A source that posts small blocks (a pipe, a sound server running a short quantum) would wake the
    // audio thread for each; the blocks wait in the stream's buffer until a fragment's worth has come
    // and go on as one buffer.
    if (pa_stream_readable_size(stream) < callbacks->batch_bytes) return;
    auto& gathered = callbacks->gathered;  // empty between calls
    auto hand_over = [&] {
        if (!gathered.empty() && callbacks->on_data) callbacks->on_data(gathered.data(), gathered.size());
        gathered.clear();
    };
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        if (data && gathered.empty() && bytes >= pa_stream_readable_size(stream)) {
            // The whole delivery is one block (an ordinary source's fragment): no copy.
            if (callbacks->on_data) callbacks->on_data(data, bytes);
        } else if (data) {
            const auto* first = static_cast<const std::uint8_t*>(data);
            gathered.insert(gathered.end(), first, first + bytes);
        } else {
            // A hole in the record buffer is passed on as such, so the audio after it keeps its place.
            hand_over();
            if (callbacks->on_data) callbacks->on_data(nullptr, bytes);
        }
        pa_stream_drop(stream);
    }
    hand_over();
}

class PulseInputStream : public InputStream {
public:
    PulseInputStream(std::shared_ptr<PulseAudioHost::Core> core, pa_stream* stream,
                     std::unique_ptr<PulseStreamCallbacks> callbacks, std::chrono::milliseconds delivery_interval)
        : core_(std::move(core)),
          stream_(stream),
          callbacks_(std::move(callbacks)),
          delivery_interval_(delivery_interval) {}

    ~PulseInputStream() override {
        {
            PulseAudioHost::Core::Lock lock(core_->loop);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        // The callbacks go only now, when the event thread can no longer call them.
        callbacks_.reset();
    }

    Result<void> start() override {
        PulseAudioHost::Core::Lock lock(core_->loop);
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) return make_error(core_->last_error_locked());
        struct Query {
            bool success = false;
            pa_threaded_mainloop* loop;
        } query{false, core_->loop};
        auto ran = core_->run_locked([&] {
            return pa_stream_cork(
                stream_, 0,
                [](pa_stream*, int success, void* user) {
                    auto* q = static_cast<Query*>(user);
                    q->success = success != 0;
                    pa_threaded_mainloop_signal(q->loop, 0);
                },
                &query);
        });
        if (!ran.ok()) return ran;
        if (!query.success) return make_error(core_->last_error_locked());
        return ok();
    }

    std::chrono::milliseconds delivery_interval() const override { return delivery_interval_; }

private:
    std::shared_ptr<PulseAudioHost::Core> core_;
    pa_stream* stream_;
    std::unique_ptr<PulseStreamCallbacks> callbacks_;
    std::chrono::milliseconds delivery_interval_;
};

}  // namespace

PulseAudioHost::PulseAudioHost(std::shared_ptr<Core> core) : core_(std::move(core)) {}
PulseAudioHost::~PulseAudioHost() = default;

Result<std::unique_ptr<PulseAudioHost>> PulseAudioHost::create() {
    auto core = std::make_shared<Core>();
    core->loop = pa_threaded_mainloop_new();
    if (!core->loop) return make_error("Could not start the sound server client");
    pa_threaded_mainloop_set_name(core->loop, "zolvik-pulse");
    if (pa_threaded_mainloop_start(core->loop) < 0) {
        pa_threaded_mainloop_free(core->loop);
        core->loop = nullptr;
        return make_error("Could not start the sound server client");
    }
    return std::unique_ptr<PulseAudioHost>(new PulseAudioHost(std::move(core)));
}

Result<std::vector<AudioDevice>> PulseAudioHost::input_devices() {
    Core::Lock lock(core_->loop);
    auto sources = core_->sources_locked();
    if (!sources.ok()) return make_error(sources.error());
    std::vector<AudioDevice> devices;
    for (auto& source : sources.value())
        if (!source.monitor) devices.push_back(source.device);
    return devices;
}

std::optional<AudioDevice> PulseAudioHost::default_input_device() {
    Core::Lock lock(core_->loop);
    auto name = core_->default_source_name_locked();
    auto sources = core_->sources_locked();
    if (!sources.ok()) return std::nullopt;
    const SourceInfo* fallback = nullptr;
    for (auto& source : sources.value()) {
        if (source.monitor) continue;
        if (name.ok() && source.device.id == name.value()) return source.device;
        if (!fallback) fallback = &source;
    }
    // The server names a monitor (or nothing) as its default when its microphone went away; the first
    // real source is then what the person would expect to hear from.
    if (fallback) return fallback->device;
    return std::nullopt;
}

Result<InputConfig> PulseAudioHost::default_input_config(const AudioDevice& device) {
    Core::Lock lock(core_->loop);
    auto sources = core_->sources_locked();
    if (!sources.ok()) return make_error(sources.error());
    for (auto& source : sources.value()) {
        if (source.device.id != device.id) continue;
        return capture_config(source.spec);
    }
    return make_error(pa_strerror(PA_ERR_NOENTITY));
}

Result<std::unique_ptr<InputStream>> PulseAudioHost::build_input_stream(const AudioDevice& device,
                                                                        const InputConfig& config,
                                                                        AudioDataCallback on_data,
                                                                        AudioErrorCallback on_error) {
    Core::Lock lock(core_->loop);
    auto sources = core_->sources_locked();
    if (!sources.ok()) return make_error(sources.error());

    pa_sample_spec spec{};
    spec.format = pulse_format(config.format);
    spec.rate = config.sample_rate;
    spec.channels = static_cast<std::uint8_t>(config.channels);
    if (spec.format == PA_SAMPLE_INVALID || !pa_sample_spec_valid(&spec)) return make_error(pa_strerror(PA_ERR_NOTSUPPORTED));

    // The source's own channel map, so no remixing happens on the server.
    pa_channel_map map{};
    const pa_channel_map* use_map = nullptr;
    for (auto& source : sources.value()) {
        if (source.device.id == device.id && source.map.channels == spec.channels) {
            map = source.map;
            use_map = &map;
        }
    }

    pa_stream* stream = pa_stream_new(core_->context, "Zolvik microphone", &spec, use_map);
    if (!stream) return make_error(core_->last_error_locked());

    auto callbacks = std::make_unique<PulseStreamCallbacks>();
    callbacks->on_data = std::move(on_data);
    callbacks->on_error = std::move(on_error);
    callbacks->loop = core_->loop;
    callbacks->context = core_->context;
    pa_stream_set_state_callback(stream, on_stream_state, callbacks.get());
    const std::size_t fragment_bytes = pa_usec_to_bytes(kFragmentUsec, &spec);
    callbacks->batch_bytes = fragment_bytes;
    callbacks->gathered.reserve(fragment_bytes * 2);
    pa_stream_set_read_callback(stream, on_stream_read, callbacks.get());

    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(fragment_bytes);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_START_CORKED);
    auto fail = [&](std::string text) -> Result<std::unique_ptr<InputStream>> {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        return make_error(std::move(text));
    };
    if (pa_stream_connect_record(stream, device.id.c_str(), &attr, flags) < 0) return fail(core_->last_error_locked());
    const bool settled = core_->wait_locked([&] {
        const auto state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled) return fail("The sound server did not answer");
    if (pa_stream_get_state(stream) != PA_STREAM_READY) return fail(core_->last_error_locked());

    // The fragment asked for is a wish: a source with a fixed latency (a network or test source) grants
    // its own, and hands over that much at once.
    std::chrono::milliseconds interval{0};
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream);
    if (granted && granted->fragsize != static_cast<std::uint32_t>(-1))
        interval = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::microseconds(pa_bytes_to_usec(granted->fragsize, &spec)));
    return std::unique_ptr<InputStream>(new PulseInputStream(core_, stream, std::move(callbacks), interval));
}

}  // namespace zolvik::platform

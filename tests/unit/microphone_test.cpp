/*
 * Checks the path from the audio host to the sinks. make_chunk_callback turns host buffers in F32,
 * I16 or I32 into mono float chunks on a bounded ChunkChannel. audio_thread_loop turns those
 * chunks into frames and taps for the sinks. open_microphone picks a device and maps host failures
 * to sentences for the user. Stream errors and long silences are reported once through hooks, and
 * closing ends both the stream and the thread named "zolvik-audio".
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "session/audio_thread.h"
#include "session/chunk_channel.h"
#include "session/microphone.h"
#include "support/audio_test_helpers.h"
#include "support/fake_platform/fake_audio_host.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using platform::InputConfig;
using platform::SampleFormat;
using testing::FakeAudioHost;
using testing::LogLines;

// The deadline is now, so this takes only what is already queued and never waits for more.
std::vector<float> drain(ChunkChannel& channel) {
    std::vector<float> out;
    SampleChunk chunk;
    while (channel.recv_until(chunk, std::chrono::steady_clock::now()) == ChunkChannel::Received::Chunk)
        out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
}

template <class T>
std::vector<float> through_callback(SampleFormat format, std::uint16_t channels, const std::vector<T>& samples) {
    auto channel = std::make_shared<ChunkChannel>();
    auto callback = make_chunk_callback(format, channels, channel);
    EXPECT_TRUE(callback);
    callback(samples.data(), samples.size() * sizeof(T));
    return drain(*channel);
}

// Stereo frames are averaged: {0.5,-0.25} gives 0.125. Zero channels act as mono. With three
// channels the trailing 0.9 is not a whole frame and is dropped. I16 divides by 32768, so 16384
// gives 0.5; I32 divides by 2^31, so 1<<30 gives 0.5. U8 gets no callback.
TEST(MicrophoneCallback, DownMixesAndScalesEachFormat) {
    EXPECT_EQ(through_callback<float>(SampleFormat::F32, 2, {0.5f, -0.25f, 1.0f, 1.0f, -1.0f, 0.0f}),
              (std::vector<float>{0.125f, 1.0f, -0.5f}));
    EXPECT_EQ(through_callback<float>(SampleFormat::F32, 1, {0.5f, -0.25f, 0.75f}),
              (std::vector<float>{0.5f, -0.25f, 0.75f}));
    EXPECT_EQ(through_callback<float>(SampleFormat::F32, 0, {0.5f, -0.25f}), (std::vector<float>{0.5f, -0.25f}));
    EXPECT_EQ(through_callback<float>(SampleFormat::F32, 3, {0.3f, 0.3f, 0.3f, 0.0f, 0.0f, 0.6f, 0.9f}),
              (std::vector<float>{(0.3f + 0.3f + 0.3f) / 3, 0.6f / 3}));
    EXPECT_EQ(through_callback<std::int16_t>(SampleFormat::I16, 1, {16384, -32768, 32767, 0}),
              (std::vector<float>{0.5f, -1.0f, 32767.0f / 32768.0f, 0.0f}));
    EXPECT_EQ(through_callback<std::int16_t>(SampleFormat::I16, 2, {16384, 0, -16384, -16384}),
              (std::vector<float>{0.25f, -0.5f}));
    EXPECT_EQ(through_callback<std::int32_t>(SampleFormat::I32, 1, {1 << 30, INT32_MIN, -(1 << 29)}),
              (std::vector<float>{0.5f, -1.0f, -0.25f}));
    EXPECT_FALSE(make_chunk_callback(SampleFormat::U8, 1, std::make_shared<ChunkChannel>()));
}

// Chunks 0 through 255 are kept and the rest are dropped, so the default capacity is 256 chunks
// and a full channel keeps the oldest.
TEST(MicrophoneCallback, DropsChunksOnceTheChannelIsFull) {
    auto channel = std::make_shared<ChunkChannel>();
    auto callback = make_chunk_callback(SampleFormat::F32, 1, channel);
    for (int i = 0; i < 300; ++i) {
        const float sample = float(i);
        callback(&sample, sizeof sample);
    }
    const auto got = drain(*channel);
    ASSERT_EQ(got.size(), ChunkChannel::kDefaultCapacity);
    EXPECT_EQ(got.front(), 0.0f);
    EXPECT_EQ(got.back(), 255.0f);
    // Room again once the receiver caught up.
    const float later = 1000;
    callback(&later, sizeof later);
    EXPECT_EQ(drain(*channel), std::vector<float>{1000.0f});
}

// A null buffer becomes silence of the same length. For example, 40 bytes of I32 stereo are 10
// values, which makes 5 mono samples.
TEST(MicrophoneCallback, AHoleInTheHostsBufferIsSilenceOfItsLength) {
    struct Case {
        SampleFormat format;
        std::uint16_t channels;
        std::size_t bytes;
        std::size_t samples;
    };
    const Case cases[] = {{SampleFormat::F32, 1, 40, 10}, {SampleFormat::I16, 2, 40, 10}, {SampleFormat::I32, 2, 40, 5}};
    for (const auto& c : cases) {
        auto channel = std::make_shared<ChunkChannel>();
        auto callback = make_chunk_callback(c.format, c.channels, channel);
        callback(nullptr, c.bytes);
        EXPECT_EQ(drain(*channel), std::vector<float>(c.samples, 0.0f)) << platform::sample_format_name(c.format);
    }
}

// A source that drops: the callback runs while the audio thread cannot keep up, so the channel fills and
// chunks are lost. What was lost must still take its time on the recording, as silence, or every later
// sample (the MP4's audio and the relay's frames alike) would run early against the picture.
TEST(MicrophoneCallback, ChunksLostOnAFullChannelBecomeSilenceAtTheirPlaceInTheRecording) {
    constexpr std::size_t kChunk = 480;  // 30 ms at 16 kHz: one relay frame per chunk
    // A four-chunk channel makes the loss easy to arrange.
    auto channel = std::make_shared<ChunkChannel>(4);
    auto callback = make_chunk_callback(SampleFormat::F32, 1, channel);
    auto play = [&](float value) {
        const std::vector<float> chunk(kChunk, value);
        callback(chunk.data(), chunk.size() * sizeof(float));
    };
    for (int i = 0; i < 4; ++i) play(0.5f);   // queued
    for (int i = 0; i < 3; ++i) play(0.75f);  // lost: the channel is full

    testing::SinkRecorder recorder;
    auto slot = std::make_shared<SinkSlot>();
    set_audio_sinks(*slot, recorder.sinks(std::chrono::steady_clock::now()));
    std::thread audio([&] {
        audio_thread_loop(channel, AudioProcessor(slot, std::make_shared<std::atomic<bool>>(false), 16000, {}, {},
                                                  std::chrono::steady_clock::now()));
    });
    // The test waits until the four queued chunks are frames before playing, so 0.25 comes after
    // the lost stretch.
    ASSERT_TRUE(testing::eventually([&] { return recorder.frame_count() == 4; }));
    play(0.25f);
    callback = nullptr;  // the stream goes: the channel closes once drained and the thread ends
    audio.join();

    std::lock_guard lock(recorder.mutex);
    ASSERT_EQ(recorder.frames.size(), 8u);
    // 0.5 and 0.25 come out as 16383 and 8191; the three lost chunks take their place as zero
    // frames.
    const std::int16_t expected[] = {16383, 16383, 16383, 16383, 0, 0, 0, 8191};
    for (std::size_t i = 0; i < recorder.frames.size(); ++i) {
        // Frames sit 30 ms apart with no jump, so the lost stretch kept its time.
        EXPECT_EQ(recorder.frames[i].offset_ms, recorder.frames[0].offset_ms + 30 * i) << i;
        EXPECT_EQ(recorder.frames[i].samples.front(), expected[i]) << i;
    }
    std::size_t tapped = 0;
    for (const auto& tap : recorder.taps) tapped += tap.samples;
    EXPECT_EQ(tapped, 8 * kChunk) << "the MP4's track must get the lost stretch as silence too";
    std::lock_guard gaps(recorder.gaps->mutex);
    // Eight 30 ms chunks end 240 ms after the first frame.
    EXPECT_EQ(recorder.gaps->audio_end_ms, recorder.frames[0].offset_ms + 240);
}

// The channel stays open while any copy of the callback lives. Once the last copy goes, queued
// chunks are still delivered, then Closed is answered and sends fail.
TEST(ChunkChannel, ClosesWhenTheLastCallbackCopyGoesAndKeepsWhatWasQueued) {
    auto channel = std::make_shared<ChunkChannel>();
    {
        auto callback = make_chunk_callback(SampleFormat::F32, 1, channel);
        auto copy = callback;
        const float sample = 0.5f;
        callback(&sample, sizeof sample);
        callback = nullptr;
        SampleChunk chunk;
        // The copy keeps the channel open, so the wait times out instead of answering Closed.
        EXPECT_EQ(channel->recv_until(chunk, std::chrono::steady_clock::now() + 20ms), ChunkChannel::Received::Chunk);
        EXPECT_EQ(channel->recv_until(chunk, std::chrono::steady_clock::now() + 20ms),
                  ChunkChannel::Received::TimedOut);
        copy(&sample, sizeof sample);
    }
    SampleChunk chunk;
    EXPECT_EQ(channel->recv_until(chunk, std::chrono::steady_clock::now() + 1s), ChunkChannel::Received::Chunk);
    EXPECT_EQ(channel->recv_until(chunk, std::chrono::steady_clock::now() + 1s), ChunkChannel::Received::Closed);
    EXPECT_FALSE(channel->try_send(SampleChunk{1.0f}));
}

// Per the cases, words for permission or denied access, in any case, give the privacy sentence.
// Other host text is wrapped in parentheses, even when it is empty.
TEST(MicrophoneErrorText, PermissionWordsBecomeThePrivacySentence) {
    const std::string privacy = "Zolvik can't hear you: allow the microphone in the sound settings or the audio server.";
    struct Case {
        std::string host_text;
        std::string sentence;
    };
    const Case cases[] = {
        {"PERMISSION denied by policy", privacy},
        {"Access Denied", privacy},
        {"Operation not permitted", privacy},
        {"Permission", privacy},
        {"Connection refused", "The microphone could not be opened (Connection refused)."},
        {"Device Busy: Try AGAIN", "The microphone could not be opened (Device Busy: Try AGAIN)."},
        {"", "The microphone could not be opened ()."},
    };
    for (const auto& c : cases) EXPECT_EQ(microphone_error_text(c.host_text), c.sentence) << c.host_text;
}

// How many threads of this process carry `name`.
std::size_t threads_named(const std::string& name) {
    std::size_t n = 0;
    DIR* dir = opendir("/proc/self/task");
    while (auto* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++n;
    }
    closedir(dir);
    return n;
}

class OpenMicrophone : public ::testing::Test {
protected:
    OpenMicrophone() {
        host.add_device("Built-in", {48000, 1, SampleFormat::F32});
        host.add_device("USB Headset", {16000, 2, SampleFormat::I16});
    }
    // Opens with default hooks.
    Result<std::shared_ptr<Microphone>> open(std::optional<std::string> name) { return open_microphone(host, name, {}); }

    FakeAudioHost host;
    LogLines logs;
};

TEST_F(OpenMicrophone, PicksTheNamedDeviceElseTheDefault) {
    struct Case {
        std::optional<std::string> name;
        std::string device;
        std::uint32_t rate;
        bool warned;
    };
    // A name with no exact byte match falls back to the default device with one warning.
    const Case cases[] = {
        {std::nullopt, "Built-in", 48000, false},
        {"USB Headset", "USB Headset", 16000, false},
        {"usb headset", "Built-in", 48000, true},  // names match byte for byte
        {"Gone Mic", "Built-in", 48000, true},
    };
    for (const auto& c : cases) {
        LogLines lines;
        auto microphone = open(c.name);
        ASSERT_TRUE(microphone.ok()) << microphone.error();
        EXPECT_EQ(microphone.value()->sample_rate(), c.rate);
        EXPECT_EQ(host.running_device(), c.device);
        EXPECT_EQ(lines.count("info", "[zolvik/audio] opened " + c.device), 1u);
        EXPECT_EQ(lines.count("warning", "[zolvik/audio] " + c.name.value_or("?") +
                                             " is not connected; using the system default"),
                  c.warned ? 1u : 0u);
    }
    // Each result went out of scope in the loop, and with it the stream.
    EXPECT_EQ(host.live_streams(), 0u);
}

TEST_F(OpenMicrophone, AListingFailureFallsBackToTheDefault) {
    // When listing devices fails, the named device counts as not connected.
    host.fail_listing("no server");
    auto microphone = open("USB Headset");
    ASSERT_TRUE(microphone.ok());
    EXPECT_EQ(host.running_device(), "Built-in");
    EXPECT_EQ(logs.count("warning", "USB Headset is not connected; using the system default"), 1u);
}

TEST_F(OpenMicrophone, RefusalsBecomeSentences) {
    struct Case {
        const char* what;
        std::function<void(FakeAudioHost&)> arrange;
        std::string sentence;
    };
    // Each case arranges its own host. U8 and I24 are refused by name, permission failures at
    // config or start give the privacy sentence, and a build failure keeps the host text.
    const Case cases[] = {
        {"no default", [](FakeAudioHost& h) { h.set_default(std::nullopt); }, "No microphone is connected."},
        {"U8", [](FakeAudioHost& h) { h.remove_device("Built-in"); h.add_device("Old", {8000, 1, SampleFormat::U8}); h.set_default("Old"); },
         "This microphone's sample format (U8) is not supported."},
        {"I24", [](FakeAudioHost& h) { h.remove_device("Built-in"); h.add_device("Pro", {96000, 2, SampleFormat::I24}); h.set_default("Pro"); },
         "This microphone's sample format (I24) is not supported."},
        {"config", [](FakeAudioHost& h) { h.fail_config("Permission denied"); },
         "Zolvik can't hear you: allow the microphone in the sound settings or the audio server."},
        {"build", [](FakeAudioHost& h) { h.fail_build("No such entity"); }, "The microphone could not be opened (No such entity)."},
        {"start", [](FakeAudioHost& h) { h.fail_start("Access denied"); },
         "Zolvik can't hear you: allow the microphone in the sound settings or the audio server."},
    };
    for (const auto& c : cases) {
        FakeAudioHost fresh;
        fresh.add_device("Built-in", {48000, 1, SampleFormat::F32});
        c.arrange(fresh);
        auto microphone = open_microphone(fresh, std::nullopt, {});
        ASSERT_FALSE(microphone.ok()) << c.what;
        EXPECT_EQ(microphone.error(), c.sentence) << c.what;
        // No failure leaves a stream running.
        EXPECT_EQ(fresh.live_streams(), 0u) << c.what;
    }
}

TEST_F(OpenMicrophone, StreamErrorIsLoggedAndReportedOnce) {
    int reported = 0;
    std::mutex mutex;
    AudioThreadHooks hooks;
    hooks.report_lost = [&] {
        std::lock_guard lock(mutex);
        ++reported;
    };
    auto microphone = open_microphone(host, std::nullopt, hooks);
    ASSERT_TRUE(microphone.ok());
    // Each error is logged, but the loss is reported only once.
    host.fail_streams("Connection terminated");
    host.fail_streams("Connection terminated");
    // Without sinks the error is noticed with the next chunk.
    ASSERT_TRUE(host.play(std::vector<float>(480, 0.0f)));
    ASSERT_TRUE(host.play(std::vector<float>(480, 0.0f)));
    EXPECT_TRUE(testing::eventually([&] {
        std::lock_guard lock(mutex);
        return reported == 1;
    }));
    std::this_thread::sleep_for(400ms);  // more than one chunk wait: still one report
    std::lock_guard lock(mutex);
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(logs.count("warning", "[zolvik/audio] stream error: Connection terminated"), 2u);
}

// Per the cases, with chunk_wait 50 ms and loss_after 150 ms an ordinary source is lost after 300
// ms of silence. A source that announces a 500 ms interval is allowed two blocks of silence, so
// 300 ms gaps pass while 1300 ms does not.
TEST_F(OpenMicrophone, ASourceThatDeliversInBlocksIsLostOnlyAfterTwoBlocksOfSilence) {
    struct Case {
        std::chrono::milliseconds interval;
        std::chrono::milliseconds gap;  // after each chunk played (three when the source stays, else one)
        bool lost;
    };
    const Case cases[] = {
        {0ms, 300ms, true},      // an ordinary microphone: 300 ms of silence is more than the 150 ms allowed
        {500ms, 300ms, false},   // a block source: the watch allows two blocks
        {500ms, 1300ms, true},   // ... and no more
    };
    AudioThreadTimings timings;
    timings.chunk_wait = 50ms;
    timings.loss_after = 150ms;
    for (const auto& c : cases) {
        FakeAudioHost fresh;
        fresh.add_device("Block", {48000, 1, SampleFormat::F32});
        fresh.set_delivery_interval(c.interval);
        LogLines lines;
        std::atomic<int> reported{0};
        AudioThreadHooks hooks;
        hooks.report_lost = [&] { ++reported; };
        auto microphone = open_microphone(fresh, std::nullopt, hooks, timings);
        ASSERT_TRUE(microphone.ok());
        testing::SinkRecorder recorder;
        set_audio_sinks(*microphone.value()->sink_slot(), recorder.sinks(std::chrono::steady_clock::now()));
        for (int i = 0; i < (c.lost ? 1 : 3); ++i) {
            ASSERT_TRUE(fresh.play(std::vector<float>(480, 0.0f)));
            std::this_thread::sleep_for(c.gap);
        }
        if (c.lost) {
            EXPECT_TRUE(testing::eventually([&] { return reported.load() == 1; })) << c.interval.count();
        } else {
            EXPECT_EQ(reported.load(), 0) << c.interval.count();
        }
        // The interval is logged only for a source that delivers in blocks.
        EXPECT_EQ(lines.count("info", "[zolvik/audio] Block hands over its sound every 500 ms"),
                  c.interval > 0ms ? 1u : 0u);
    }
}

TEST_F(OpenMicrophone, ChunksReachTheSinksAndTheThreadEndsWithTheStream) {
    std::vector<float> levels;
    std::mutex mutex;
    AudioThreadHooks hooks;
    hooks.emit_level = [&](float level) {
        std::lock_guard lock(mutex);
        levels.push_back(level);
    };
    // Threads of microphones closed by earlier tests may still be on their way out.
    ASSERT_TRUE(testing::eventually([] { return threads_named("zolvik-audio") == 0; }));
    const std::size_t audio_threads = 0;
    auto microphone = open_microphone(host, "USB Headset", hooks);
    ASSERT_TRUE(microphone.ok());
    // Opening starts exactly one named audio thread.
    EXPECT_EQ(threads_named("zolvik-audio"), audio_threads + 1);
    testing::SinkRecorder recorder;
    set_audio_sinks(*microphone.value()->sink_slot(), recorder.sinks(std::chrono::steady_clock::now()));

    // Stereo 16-bit at 16 kHz: 480 frames per buffer make one relay frame each.
    std::vector<std::int16_t> buffer(960, 8192);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(host.play(buffer));
    ASSERT_TRUE(testing::eventually([&] { return recorder.frame_count() == 5; }));
    {
        std::lock_guard lock(recorder.mutex);
        // 960 values of 8192 are 480 stereo frames, each 0.25 after scaling.
        EXPECT_EQ(recorder.frames[0].samples[0], pcm16_from_float(0.25f));
        ASSERT_EQ(recorder.taps.size(), 5u);
        // Only the first tap carries a time offset; later taps continue from it.
        EXPECT_TRUE(recorder.taps[0].offset_ms.has_value());
        EXPECT_FALSE(recorder.taps[1].offset_ms.has_value());
        EXPECT_EQ(recorder.taps[0].rate, 16000u);
        EXPECT_EQ(recorder.taps[0].samples, 480u);
    }

    std::weak_ptr<SinkSlot> slot = microphone.value()->sink_slot();
    auto holder = microphone.value();
    // Replacing the result leaves holder as the test's only reference.
    microphone = make_error("closed");
    // Closing stops the stream at once, even while someone still holds the microphone.
    close_microphone(holder);
    EXPECT_EQ(host.live_streams(), 0u);
    // After close, the host takes no more buffers.
    EXPECT_FALSE(host.play(buffer));
    holder.reset();
    // The thread holds the slot until it has seen the channel close.
    EXPECT_TRUE(testing::eventually([&] { return slot.expired(); }));
    EXPECT_TRUE(testing::eventually([&] { return threads_named("zolvik-audio") == audio_threads; }));
    EXPECT_EQ(host.live_streams(), 0u);
}

}  // namespace
}  // namespace zolvik

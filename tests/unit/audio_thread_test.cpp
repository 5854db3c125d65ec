#include <gtest/gtest.h>

#include "session/audio_thread.h"
#include "support/audio_test_helpers.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::SinkRecorder;

// Drives the audio thread's state on a clock of the test's own.
class AudioProcessorTest : public ::testing::Test {
protected:
    AudioProcessorTest() { processor = make(16000); }

    std::unique_ptr<AudioProcessor> make(std::uint32_t rate) {
        AudioThreadHooks hooks;
        hooks.emit_level = [this](float level) { levels.push_back(level); };
        hooks.report_lost = [this] { ++reported; };
        return std::make_unique<AudioProcessor>(slot, failed, rate, hooks, AudioThreadTimings{}, t0);
    }
    void install() { set_audio_sinks(*slot, recorder.sinks(t0)); }
    void chunk(Clock::duration at, std::size_t samples = 160, float value = 0.0f) {
        processor->on_chunk(std::vector<float>(samples, value), t0 + at);
    }
    // The quiet waits that a silent microphone gives, every 300 ms from the last chunk up to `until`.
    void quiet(Clock::duration from, Clock::duration until) {
        for (auto at = from + 300ms; at <= until; at += 300ms) processor->on_timeout(t0 + at);
    }

    const Clock::time_point t0 = Clock::now();
    std::shared_ptr<SinkSlot> slot = std::make_shared<SinkSlot>();
    std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
    SinkRecorder recorder;
    std::vector<float> levels;
    int reported = 0;
    std::unique_ptr<AudioProcessor> processor;
};

TEST_F(AudioProcessorTest, DefaultTimings) {
    const AudioThreadTimings timings;
    EXPECT_EQ(timings.chunk_wait, 300ms);
    EXPECT_EQ(timings.loss_after, 1500ms);
    EXPECT_EQ(timings.level_every, 50ms);
    EXPECT_EQ(ChunkChannel::kDefaultCapacity, 256u);
    EXPECT_EQ(media::Resampler::kChunkFrames, 1024u);
}

// How many times a microphone is reported lost after a run of chunks and quiet waits. A step is a chunk
// at `at`, one quiet wait at `at`, or the quiet waits a silent microphone gives from `at` up to `until`;
// the count is checked after every step.
TEST_F(AudioProcessorTest, ALossIsReportedOnceAfterMoreThanOneAndAHalfSecondsOfSilence) {
    enum class Kind { Chunk, Wait, Quiet };
    struct Step {
        Kind kind;
        Clock::duration at;
        int reported;
        Clock::duration until{};
    };
    struct Case {
        const char* name;
        bool recording;
        std::vector<Step> steps;
    };
    std::vector<Step> every_1200ms;
    for (auto at = 0ms; at < 10000ms; at += 1200ms) {
        every_1200ms.push_back({Kind::Chunk, at, 0});
        every_1200ms.push_back({Kind::Quiet, at, 0, at + 1199ms});
    }
    const Case cases[] = {
        {"silent past the limit, reported once",
         true,
         {{Kind::Chunk, 0ms, 0},
          {Kind::Wait, 1500ms, 0},  // exactly 1.5 s is not more
          {Kind::Wait, 1500ms + 1ns, 1},
          {Kind::Quiet, 1500ms, 1, 5000ms},
          // Chunks coming back change nothing: a microphone is reported once.
          {Kind::Chunk, 5100ms, 1},
          {Kind::Quiet, 5100ms, 1, 8000ms}}},
        {"two seconds found at the first wait past the limit",
         true,
         {{Kind::Chunk, 0ms, 0}, {Kind::Quiet, 0ms, 0, 1500ms}, {Kind::Wait, 1800ms, 1}}},
        {"chunks every 1.2 s are never a loss", true, every_1200ms},
        {"silence without sinks is no loss", false, {{Kind::Chunk, 0ms, 0}, {Kind::Quiet, 0ms, 0, 10000ms}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        slot = std::make_shared<SinkSlot>();
        processor = make(16000);
        reported = 0;
        if (c.recording) install();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            switch (step.kind) {
                case Kind::Chunk: chunk(step.at); break;
                case Kind::Wait: processor->on_timeout(t0 + step.at); break;
                case Kind::Quiet: quiet(step.at, step.until); break;
            }
            EXPECT_EQ(reported, step.reported) << "after step " << i;
        }
    }
}

TEST_F(AudioProcessorTest, AStreamErrorIsALossWithOrWithoutSinks) {
    // Level preview: noticed with the next chunk.
    failed->store(true);
    quiet(0ms, 900ms);
    EXPECT_EQ(reported, 0);
    chunk(1000ms);
    EXPECT_EQ(reported, 1);
    chunk(1010ms);
    EXPECT_EQ(reported, 1);

    // Recording: noticed at the next quiet wait, long before 1.5 s.
    failed->store(false);
    processor = make(16000);
    install();
    chunk(0ms);
    failed->store(true);
    processor->on_timeout(t0 + 300ms);
    EXPECT_EQ(reported, 2);
}

TEST_F(AudioProcessorTest, LevelEveryFiftyMillisecondsNotEveryChunk) {
    for (int i = 0; i < 20; ++i) chunk(std::chrono::milliseconds(10 * (i + 1)), 160, 1.0f);
    // Chunks at 10..200 ms: levels at 50, 100, 150 and 200 ms.
    EXPECT_EQ(levels, (std::vector<float>{1.0f, 1.0f, 1.0f, 1.0f}));
    chunk(260ms, 160, 0.0f);
    EXPECT_EQ(levels.back(), 0.0f);
}

TEST_F(AudioProcessorTest, FirstChunkAtTwoHundredFiftyMillisecondsStartsTheFramesThere) {
    install();
    chunk(250ms, 480);
    chunk(260ms, 480);
    chunk(270ms, 480);
    EXPECT_EQ(recorder.offsets(), (std::vector<std::uint64_t>{250, 280, 310}));
    ASSERT_EQ(recorder.taps.size(), 3u);
    EXPECT_EQ(recorder.taps[0].offset_ms, 250u);
    EXPECT_EQ(recorder.taps[1].offset_ms, std::nullopt);
    EXPECT_EQ(recorder.taps[2].rate, 16000u);
}

TEST_F(AudioProcessorTest, NoSinksNoAudioAndANewPipelineForTheNextRecording) {
    chunk(100ms, 480);
    EXPECT_EQ(recorder.frame_count(), 0u);
    install();
    chunk(200ms, 700);  // one frame, 220 samples left pending
    set_audio_sinks(*slot, std::nullopt);
    chunk(230ms, 480);  // drops the pipeline and what it held
    EXPECT_EQ(recorder.offsets(), (std::vector<std::uint64_t>{200}));

    SinkRecorder next;
    set_audio_sinks(*slot, next.sinks(t0));
    chunk(1000ms, 480);
    EXPECT_EQ(next.offsets(), (std::vector<std::uint64_t>{1000}));
}

TEST_F(AudioProcessorTest, AReplacementMicrophoneContinuesAfterTheGap) {
    struct Case {
        Clock::duration first_chunk;
        std::uint64_t offset;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
    };
    const Case cases[] = {
        {950ms, 950, {{600, 950}}},
        {680ms, 680, {}},
        {500ms, 600, {}},
    };
    for (const auto& c : cases) {
        SinkRecorder rec;
        {
            std::lock_guard lock(rec.gaps->mutex);
            rec.gaps->audio_end_ms = 600;  // where the lost microphone's frames ended
        }
        auto replacement = std::make_shared<SinkSlot>();
        set_audio_sinks(*replacement, rec.sinks(t0));
        AudioProcessor next(replacement, failed, 16000, {}, {}, t0);
        next.on_chunk(std::vector<float>(960, 0.0f), t0 + c.first_chunk);
        EXPECT_EQ(rec.offsets(), (std::vector<std::uint64_t>{c.offset, c.offset + 30}));
        std::lock_guard lock(rec.gaps->mutex);
        EXPECT_EQ(rec.gaps->gaps, c.gaps);
        EXPECT_EQ(rec.gaps->audio_end_ms, c.offset + 60);
    }
}

}  // namespace
}  // namespace zolvik

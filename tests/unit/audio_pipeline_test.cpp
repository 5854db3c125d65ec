/*
 * Checks the microphone path into a recording. Float samples become 16-bit PCM, and
 * begin_audio_offset picks the millisecond at which a new pipeline's frames start and records a
 * narration gap. AudioPipeline cuts the samples it is fed into 30 ms frames, 480 samples at 16
 * kHz, whose offsets run on from that start. The frames reach the sinks that SinkRecorder
 * collects, and the pipeline writes where its audio ended into the shared gap record, under that
 * record's mutex. Input at 48 kHz is held until a whole resampler chunk of 1024 samples is there.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "session/audio_pipeline.h"
#include "support/audio_test_helpers.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::LogLines;
using testing::SinkRecorder;

TEST(PcmConversion, ScalesClampsAndTruncates) {
    struct Case {
        float in;
        std::int16_t out;
    };
    // Positive input is scaled by 32767 and negative input by 32768, then truncated toward zero
    // and clamped. So 0.5 gives 16383.5, cut to 16383; -0.5 gives exactly -16384; 0.00004 gives
    // 1.31, cut to 1; and NaN becomes 0.
    const Case cases[] = {
        {0.0f, 0},          {1.0f, 32767},      {-1.0f, -32768},   {2.5f, 32767},     {-7.0f, -32768},
        {0.5f, 16383},      {-0.5f, -16384},    {0.99999f, 32766}, {-0.00002f, 0},    {0.00004f, 1},
        {NAN, 0},           {INFINITY, 32767},  {-INFINITY, -32768},
    };
    for (const auto& c : cases) EXPECT_EQ(pcm16_from_float(c.in), c.out) << "input " << c.in;
}

TEST(AudioOffset, GapsAfterAMicrophoneChange) {
    struct Case {
        std::optional<std::uint64_t> audio_end;
        std::uint64_t now_ms;
        std::uint64_t offset;
        bool gap;
    };
    // The offset is the later of the moment and the previous audio end. A gap is recorded as the
    // pair (audio end, moment) only when the moment is more than 100 ms past that end.
    const Case cases[] = {
        {std::nullopt, 250, 250, false},  // first pipeline of a recording
        {600, 950, 950, true},            // 350 ms without narration
        {600, 680, 680, false},           // 80 ms is not a gap
        {600, 700, 700, false},           // exactly 100 ms is not more than 100
        {600, 701, 701, true},
        {600, 400, 600, false},           // never before the frames already sent
    };
    for (const auto& c : cases) {
        LogLines logs;
        GapRecord record;
        record.audio_end_ms = c.audio_end;
        const auto started = Clock::now();
        const auto offset = begin_audio_offset(record, started, started + std::chrono::milliseconds(c.now_ms));
        EXPECT_EQ(offset, c.offset) << c.now_ms;
        if (c.gap) {
            ASSERT_EQ(record.gaps.size(), 1u) << c.now_ms;
            EXPECT_EQ(record.gaps[0], std::make_pair(*c.audio_end, c.now_ms));
            EXPECT_EQ(logs.count("warning", fmt::format("[zolvik/audio] narration gap {}..{} ms while the microphone changed",
                                             *c.audio_end, c.now_ms)),
                      1u);
        } else {
            EXPECT_TRUE(record.gaps.empty()) << c.now_ms;
            EXPECT_EQ(logs.count("narration gap"), 0u);
        }
        // Whole milliseconds: a fraction below the next millisecond does not round up.
        EXPECT_EQ(begin_audio_offset(record, started, started + std::chrono::microseconds(c.now_ms * 1000 + 999)),
                  std::max<std::uint64_t>(c.now_ms, c.audio_end.value_or(0)));
    }
}

TEST(AudioPipeline, SixteenKilohertzIsFramedDirectlyFromTheStartOffset) {
    SinkRecorder recorder;
    const auto sinks = recorder.sinks(Clock::now());
    AudioPipeline pipeline(16000, 250);
    // 479 samples are one short of a 480-sample frame, so nothing reaches the sinks yet.
    pipeline.feed(std::vector<float>(479, 0.25f), sinks);
    EXPECT_EQ(recorder.frame_count(), 0u);
    pipeline.feed(std::vector<float>(961, 0.25f), sinks);  // 1440 in all: three frames
    EXPECT_EQ(recorder.offsets(), (std::vector<std::uint64_t>{250, 280, 310}));
    EXPECT_EQ(recorder.frames[0].samples[0], pcm16_from_float(0.25f));
    std::lock_guard lock(recorder.gaps->mutex);
    // 340 is the end of the last frame, 310 plus 30 ms, left in the shared record for whatever
    // pipeline comes next.
    EXPECT_EQ(recorder.gaps->audio_end_ms, 340u);
}

TEST(AudioPipeline, OffsetsRunOnWithoutHolesAcrossOddMilliseconds) {
    // 7 ms starts the 16 kHz counter at 112 samples; frames advance by exactly 480 samples each.
    SinkRecorder recorder;
    const auto sinks = recorder.sinks(Clock::now());
    AudioPipeline pipeline(16000, 7);
    pipeline.feed(std::vector<float>(480 * 4, 0.0f), sinks);
    // The sample counter stands at 112, 592, 1072 and 1552, and each divided by 16 samples per
    // millisecond gives a whole offset.
    EXPECT_EQ(recorder.offsets(), (std::vector<std::uint64_t>{7, 37, 67, 97}));
}

TEST(AudioPipeline, FortyEightKilohertzWaitsForAFullResamplerChunk) {
    SinkRecorder recorder;
    const auto sinks = recorder.sinks(Clock::now());
    AudioPipeline pipeline(48000, 0);
    const auto tone = testing::sine(440, 48000, 48000);
    pipeline.feed(std::span<const float>(tone).first(1023), sinks);
    // 1023 samples wait; the 1024th completes a chunk and empties the queue, and the next 1000
    // wait again.
    EXPECT_EQ(pipeline.pending_input(), 1023u);
    EXPECT_EQ(recorder.frame_count(), 0u);
    pipeline.feed(std::span<const float>(tone).subspan(1023, 1), sinks);
    EXPECT_EQ(pipeline.pending_input(), 0u);
    pipeline.feed(std::span<const float>(tone).subspan(1024, 1000), sinks);
    EXPECT_EQ(pipeline.pending_input(), 1000u);

    // One second in: about a second out at 16 kHz, less the filter's delay and what waits for a chunk.
    pipeline.feed(std::span<const float>(tone).subspan(2024), sinks);
    const auto frames = recorder.frame_count();
    // 16000 output samples would make 33 whole frames with 160 samples left over; the lower bound
    // of 30 leaves room for the samples the resampler still holds.
    EXPECT_GE(frames, 30u);
    EXPECT_LE(frames, 33u);
    const auto offsets = recorder.offsets();
    for (std::size_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(offsets[i], i * 30);
}

}  // namespace
}  // namespace zolvik

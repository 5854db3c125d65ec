/*
 * Exercises SegmentWriter end to end. Each test creates a writer from settings and feeds it timed
 * pictures through append_video, and some also cut it with cut_at or add samples with
 * append_audio. finish then closes the writer and take_segments hands over the init segment and
 * the media segments. The segments are joined and read back through a probe and a box reader,
 * which check codec, profile, frame times, key frames and where each media segment starts and how
 * long it lasts. Frames must arrive with rising timestamps, and finish comes before take_segments.
 */
#include "media/segment_writer.h"

#include <cmath>

#include <gtest/gtest.h>

#include "support/mp4_probe.h"
#include "support/test_pattern.h"

namespace zolvik::media {
namespace {

using test::Mp4Probe;

// Both sides are even; RejectsUnusableSizes shows that odd sizes such as 3x2 are refused.
constexpr int kWidth = 320;
constexpr int kHeight = 240;
// The profile_idc number the H.264 standard gives the High profile, as the probe reports it.
constexpr int kH264High = 100;

// Only the size and the audio rate are set, and every other field keeps its SegmentWriterSettings
// default; with no audio_rate the writer has no audio track.
SegmentWriterSettings small_settings(std::optional<std::uint32_t> audio_rate = std::nullopt) {
    SegmentWriterSettings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.audio_rate = audio_rate;
    return settings;
}

// Appends frames at the given timestamps (microseconds), each a different picture.
void append_frames(SegmentWriter& writer, const std::vector<std::int64_t>& times) {
    // A failed ASSERT inside this void helper returns only from the helper, so the calling test
    // goes on to its own checks.
    test::TestPattern pattern(kWidth, kHeight);
    for (std::size_t i = 0; i < times.size(); ++i) {
        pattern.draw(static_cast<int>(i));
        ASSERT_TRUE(writer.append_video(pattern.view(), times[i])) << "frame at " << times[i];
    }
}

// The frame count is fps * seconds truncated: 30 fps over 3.5 s gives 105 frames at 0, 33333,
// 66667, … microseconds, each rounded to a whole microsecond.
std::vector<std::int64_t> steady_times(double fps, double seconds, std::int64_t offset_us = 0) {
    std::vector<std::int64_t> times;
    for (int i = 0; i < static_cast<int>(fps * seconds); ++i) {
        times.push_back(offset_us + static_cast<std::int64_t>(std::llround(i * 1e6 / fps)));
    }
    return times;
}

// Start, length and opening of the video part of every media segment, read from the boxes.
std::vector<test::FragmentTrack> video_fragments(const std::vector<std::vector<std::uint8_t>>& segments) {
    // On a parse error the failure is recorded without stopping, and an empty vector comes back so
    // that the caller's size check fails too.
    auto layout = test::read_fragments(segments);
    EXPECT_TRUE(layout.ok()) << layout.error();
    std::vector<test::FragmentTrack> video;
    if (!layout.ok()) return video;
    for (std::size_t i = 0; i < layout->segments.size(); ++i) {
        // "vide" is the MP4 handler type of a video track; a media segment without one is
        // reported, and it is left out of the result.
        const auto* track = layout->track(i, "vide");
        EXPECT_NE(track, nullptr) << "media segment " << i << " has no video";
        if (track) video.push_back(*track);
    }
    return video;
}

// 105 frames at 30 fps end at 3.5 s, so the writer should give an init segment, three one-second
// media segments and a last one of half a second.
TEST(SegmentWriter, WritesAnInitSegmentThenOneSecondFragmentsOfHighProfileWithoutBFrames) {
    auto writer = SegmentWriter::create(small_settings());
    ASSERT_TRUE(writer.ok()) << writer.error();
    append_frames(**writer, steady_times(30, 3.5));
    // The time passed to finish is where the last frame ends, so the final segment runs from 3.0
    // to 3.5 s.
    ASSERT_TRUE((*writer)->finish(3'500'000).ok());
    EXPECT_EQ((*writer)->status(), WriterStatus::Completed);

    const auto segments = (*writer)->take_segments();
    ASSERT_EQ(segments.size(), 5u);  // init + 4 media segments (3 whole seconds and a half)
    EXPECT_EQ(test::first_box_type(segments[0]), "ftyp");
    for (std::size_t i = 1; i < segments.size(); ++i) EXPECT_EQ(test::first_box_type(segments[i]), "moof") << i;

    auto probe = test::probe_mp4(test::concatenate(segments));
    ASSERT_TRUE(probe.ok()) << probe.error();
    EXPECT_NE(probe->format.find("mp4"), std::string::npos);
    ASSERT_EQ(probe->streams.size(), 1u);
    EXPECT_EQ(probe->streams[0].codec, "h264");
    EXPECT_EQ(probe->streams[0].profile, kH264High);
    EXPECT_EQ(probe->streams[0].width, kWidth);
    EXPECT_EQ(probe->streams[0].height, kHeight);
    ASSERT_EQ(probe->video_frames.size(), 105u);
    // Equal presentation and decode times on every packet mean no frame is reordered, which fits
    // the check for no B pictures below.
    for (const auto& packet : probe->packets) EXPECT_EQ(packet.pts_us, packet.dts_us);
    for (const auto& frame : probe->video_frames) EXPECT_NE(frame.picture_type, 'B');

    const auto video = video_fragments(segments);
    ASSERT_EQ(video.size(), 4u);
    for (std::size_t i = 0; i < video.size(); ++i) {
        EXPECT_TRUE(video[i].starts_with_sync_sample) << "segment " << i;
        EXPECT_NEAR(video[i].start, static_cast<double>(i), 0.001) << "segment " << i;
        EXPECT_NEAR(video[i].duration, i < 3 ? 1.0 : 0.5, 0.001) << "segment " << i;
    }
    // Only the segment openers are key frames: the encoder adds none of its own.
    int keys = 0;
    // Four key frames for four media segments: one opener each and no others.
    for (const auto& packet : probe->packets) keys += packet.key ? 1 : 0;
    EXPECT_EQ(keys, 4);
}

TEST(SegmentWriter, KeepsVariableFrameTimesAndOpensSegmentsAtTheFirstFrameOfEachSecond) {
    auto writer = SegmentWriter::create(small_settings());
    ASSERT_TRUE(writer.ok()) << writer.error();
    // Irregular times, a gap across a whole second, and a frame exactly on a boundary.
    const std::vector<std::int64_t> times{0, 40'000, 500'000, 990'000, 1'020'000, 1'500'000, 3'000'000, 3'033'000};
    // Segment 0 holds the frames 0 to 990000, and segment 1 opens at 1020000, the first frame at
    // or after 1 s; second 2 has no frame, so the next opener is the frame placed exactly at 3 s.
    append_frames(**writer, times);
    ASSERT_TRUE((*writer)->finish(3'100'000).ok());
    const auto segments = (*writer)->take_segments();
    auto probe = test::probe_mp4(test::concatenate(segments));
    ASSERT_TRUE(probe.ok()) << probe.error();

    std::vector<std::int64_t> seen;
    for (const auto& packet : probe->packets) seen.push_back(packet.pts_us);
    ASSERT_EQ(seen.size(), times.size());
    // The 20 µs tolerance allows for rounding to the track's timescale.
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(seen[i], times[i], 20) << i;

    const auto video = video_fragments(segments);
    ASSERT_EQ(video.size(), 3u);
    // Worked from the times: 0 to 1.02 s; 1.02 s to 3.0 s, because the 1.5 s frame lasts until the
    // 3.0 s one (1.98 s); 3.0 s to the finish at 3.1 s (0.1 s).
    const std::vector<std::pair<double, double>> expected{{0.0, 1.02}, {1.02, 1.98}, {3.0, 0.1}};
    for (std::size_t i = 0; i < video.size(); ++i) {
        EXPECT_TRUE(video[i].starts_with_sync_sample) << i;
        EXPECT_NEAR(video[i].start, expected[i].first, 0.0001) << i;
        // The frame before a gap lasts until the next one; the last one until the end.
        EXPECT_NEAR(video[i].duration, expected[i].second, 0.0001) << i;
    }
}

TEST(SegmentWriter, CutRepeatsTheLastPictureSoAStillScreenStillGivesOneSecondSegments) {
    auto writer = SegmentWriter::create(small_settings());
    ASSERT_TRUE(writer.ok()) << writer.error();
    append_frames(**writer, {0, 400'000});
    // Encoded frames are counted before the cuts so that the cuts' own repeats can be told apart.
    const std::uint64_t before = (*writer)->encoded_frames();
    EXPECT_TRUE((*writer)->cut_at(1'000'000));
    EXPECT_FALSE((*writer)->cut_at(1'000'000)) << "a second cut at the same boundary encodes nothing";
    EXPECT_TRUE((*writer)->cut_at(2'000'000));
    // Only the cuts at 1 s and 2 s encoded a repeated picture.
    EXPECT_EQ((*writer)->encoded_frames(), before + 2);
    // A frame already past the boundary needs no repeat.
    append_frames(**writer, {3'010'000});
    // The frame at 3.01 s already lies past 3 s, so nothing is encoded and no segment opens at 3.0
    // s.
    EXPECT_FALSE((*writer)->cut_at(3'000'000));
    ASSERT_TRUE((*writer)->finish(3'500'000).ok());

    const auto segments = (*writer)->take_segments();
    ASSERT_EQ(segments.size(), 5u);
    auto probe = test::probe_mp4(test::concatenate(segments));
    ASSERT_TRUE(probe.ok()) << probe.error();
    const auto video = video_fragments(segments);
    ASSERT_EQ(video.size(), 4u);
    // The repeats open segments at exactly 1.0 and 2.0 s, and segment 2 runs until the 3.01 s
    // frame (1.01 s); the last one runs from 3.01 s to the finish at 3.5 s (0.49 s).
    const std::vector<std::pair<double, double>> expected{{0.0, 1.0}, {1.0, 1.0}, {2.0, 1.01}, {3.01, 0.49}};
    for (std::size_t i = 0; i < video.size(); ++i) {
        EXPECT_TRUE(video[i].starts_with_sync_sample) << i;
        EXPECT_NEAR(video[i].start, expected[i].first, 0.0001) << i;
        EXPECT_NEAR(video[i].duration, expected[i].second, 0.0001) << i;
    }
}

TEST(SegmentWriter, TheFirstFrameStandsFromTheStart) {
    auto writer = SegmentWriter::create(small_settings());
    ASSERT_TRUE(writer.ok()) << writer.error();
    // Neither frame is at 0, yet the first one is expected at pts 0 while the second keeps its own
    // time.
    append_frames(**writer, {250'000, 300'000});
    ASSERT_TRUE((*writer)->finish(400'000).ok());
    auto probe = test::probe_mp4(test::concatenate((*writer)->take_segments()));
    ASSERT_TRUE(probe.ok()) << probe.error();
    ASSERT_EQ(probe->packets.size(), 2u);
    EXPECT_EQ(probe->packets[0].pts_us, 0);
    EXPECT_NEAR(probe->packets[1].pts_us, 300'000, 20);
}

TEST(SegmentWriter, RefusesFramesThatDoNotMoveForward) {
    auto writer = SegmentWriter::create(small_settings());
    ASSERT_TRUE(writer.ok()) << writer.error();
    test::TestPattern pattern(kWidth, kHeight);
    pattern.draw(0);
    // A negative time is refused.
    EXPECT_FALSE((*writer)->append_video(pattern.view(), -1));
    EXPECT_TRUE((*writer)->append_video(pattern.view(), 1000));  // placed at 0
    // Accepted: 1000 lies after the first frame's placed time of 0.
    EXPECT_TRUE((*writer)->append_video(pattern.view(), 1000));
    // Equal to the previous frame's time, and the next call is earlier still; both are refused.
    EXPECT_FALSE((*writer)->append_video(pattern.view(), 1000));
    EXPECT_FALSE((*writer)->append_video(pattern.view(), 999));
    // Refusing a frame leaves the writer in Writing, not in a failed state, and encodes nothing.
    EXPECT_EQ((*writer)->status(), WriterStatus::Writing);
    EXPECT_EQ((*writer)->encoded_frames(), 2u);
}

TEST(SegmentWriter, ScalesFramesOfAnotherSize) {
    auto writer = SegmentWriter::create(small_settings());
    ASSERT_TRUE(writer.ok()) << writer.error();
    // 648x482 is neither the configured size nor a multiple of it; the stream still comes out 320
    // wide.
    test::TestPattern big(2 * kWidth + 8, 2 * kHeight + 2);
    big.draw(1);
    ASSERT_TRUE((*writer)->append_video(big.view(), 0));
    ASSERT_TRUE((*writer)->finish(100'000).ok());
    auto probe = test::probe_mp4(test::concatenate((*writer)->take_segments()));
    ASSERT_TRUE(probe.ok()) << probe.error();
    EXPECT_EQ(probe->streams.at(0).width, kWidth);
    EXPECT_EQ(probe->video_frames.size(), 1u);
}

TEST(SegmentWriter, RejectsUnusableSizes) {
    // A zero side, an odd side, and 1x1 are each refused when the writer is created.
    for (auto [w, h] : std::vector<std::pair<int, int>>{{0, 2}, {2, 0}, {3, 2}, {2, 5}, {1, 1}}) {
        SegmentWriterSettings settings;
        settings.width = w;
        settings.height = h;
        EXPECT_FALSE(SegmentWriter::create(settings).ok()) << w << "x" << h;
    }
}

TEST(SegmentWriter, AacBitRateIsSixTimesTheRateUpTo96000) {
    // Six bits per sample up to the cap: 8000 × 6 = 48000 and 16000 × 6 = 96000, and any higher
    // rate stays at 96000.
    const std::vector<std::pair<std::uint32_t, std::int64_t>> cases{
        {8000, 48000}, {12000, 72000}, {16000, 96000}, {44100, 96000}, {48000, 96000}};
    for (auto [rate, bits] : cases) EXPECT_EQ(aac_bit_rate(rate), bits) << rate;
}

// A tone of `seconds` at the rate, starting at a sample position, then the writer's probe.
struct AudioCase {
    std::uint32_t rate;
    std::uint64_t start_sample;
};

class SegmentWriterAudio : public ::testing::TestWithParam<AudioCase> {};

// Two seconds of video at 10 fps (20 frames) with one second of tone, which starts at `start` and
// has silence before it.
TEST_P(SegmentWriterAudio, PlacesAudioAtItsPositionWithSilenceBefore) {
    const auto [rate, start] = GetParam();
    auto writer = SegmentWriter::create(small_settings(rate));
    ASSERT_TRUE(writer.ok()) << writer.error();
    ASSERT_TRUE((*writer)->has_audio());
    append_frames(**writer, steady_times(10, 2.0));
    // Chunks of 10 ms of a 440 Hz tone at half scale, handed over in order.
    const std::uint64_t chunk = rate / 100;
    std::uint64_t position = start;
    for (int c = 0; c < 100; ++c) {
        std::vector<float> samples(chunk);
        for (std::uint64_t i = 0; i < chunk; ++i) {
            samples[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(position + i) / rate));
        }
        // Each chunk is handed over with its absolute sample position, and the writer places it on
        // the track from that position.
        ASSERT_TRUE((*writer)->append_audio(samples, position).ok());
        position += chunk;
    }
    ASSERT_TRUE((*writer)->finish(2'000'000).ok());
    auto probe = test::probe_mp4(test::concatenate((*writer)->take_segments()));
    ASSERT_TRUE(probe.ok()) << probe.error();
    // A negative index means the probe found no audio stream.
    ASSERT_GE(probe->audio_stream, 0);
    const auto& stream = probe->streams[static_cast<std::size_t>(probe->audio_stream)];
    EXPECT_EQ(stream.codec, "aac");
    EXPECT_EQ(stream.sample_rate, static_cast<int>(rate));
    EXPECT_EQ(stream.channels, 1);

    // The first clearly audible sample, as a time on the track.
    std::size_t first = probe->audio.size();
    for (std::size_t i = 0; i < probe->audio.size(); ++i) {
        // The 0.05 threshold, well under the tone's 0.5 peak, passes over near-silent samples
        // before the tone starts.
        if (std::fabs(probe->audio[i]) > 0.05f) {
            first = i;
            break;
        }
    }
    ASSERT_LT(first, probe->audio.size());
    // The stream's start time plus the sample offset turns the first audible sample into a track
    // time in seconds.
    const double at = static_cast<double>(probe->audio_start_us) / 1e6 + static_cast<double>(first) / rate;
    // Expected times: 33600/48000 = 0.7 s, 4410/44100 = 0.1 s and 11200/16000 = 0.7 s, each within
    // 5 ms.
    EXPECT_NEAR(at, static_cast<double>(start) / rate, 0.005);
}

// Three rates, each starting at a whole 10 ms chunk boundary.
INSTANTIATE_TEST_SUITE_P(Rates, SegmentWriterAudio,
                         ::testing::Values(AudioCase{48000, 33600}, AudioCase{44100, 4410}, AudioCase{16000, 11200}));

}  // namespace
}  // namespace zolvik::media

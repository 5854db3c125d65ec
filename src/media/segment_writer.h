#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/pixel_convert.h"
#include "runtime/result.h"

namespace zolvik::media {

//! The writer's condition, numbered as the capture's log lines report it.
enum class WriterStatus : int { Writing = 1, Completed = 2, Failed = 3 };

//! Encoder choices. The defaults are the recording's: H.264 High at 2.5 Mbit/s, no B-frames, a key frame
//! at every one-second boundary; AAC mono at the microphone's rate.
struct SegmentWriterSettings {
    int width = 0;   //!< even, at least 2
    int height = 0;  //!< even, at least 2
    std::int64_t video_bit_rate = 2'500'000;
    //! Nominal rate for the encoder's rate control; frames carry their own timestamps.
    int expected_frame_rate = 30;
    //! x264 preset; `superfast` is the cheapest that still gives High profile.
    std::string preset = "superfast";
    //! x264 slice threads: each picture is split among them, so a key frame is ready sooner and no frame
    //! waits for a later one (frame threads would hold every packet back a frame each, which on a screen
    //! that sends nothing while it is still would hold a segment back). One thread costs the least CPU
    //! (no hand-over between threads each picture) and still encodes a busy 1920x1080 picture in a
    //! fraction of a frame's time.
    int threads = 1;
    //! AAC track at this rate (mono), or no audio track.
    std::optional<std::uint32_t> audio_rate;
    //! AAC bit rate; 0 picks min(6 x rate, 96000).
    std::int64_t audio_bit_rate = 0;
};

//! Whether the H.264 encoder is present in this FFmpeg.
bool h264_encoder_available();

//! Bit rate of the AAC track for a microphone rate: min(6 x rate, 96000) bit/s.
std::int64_t aac_bit_rate(std::uint32_t rate);

//! A fragmented MPEG-4 writer whose output is a list of byte buffers: the initialization segment
//! (ftyp + moov) first, then one media segment (moof + mdat) per second of video, each starting at a
//! key frame. Timestamps are microseconds from the recording's start; video may have a variable frame
//! rate. Not thread-safe: the caller serializes every call (the capture's writer lock).
class SegmentWriter {
public:
    //! Opens the encoders and writes the initialization segment (available from `take_segments`).
    static Result<std::unique_ptr<SegmentWriter>> create(const SegmentWriterSettings& settings);
    ~SegmentWriter();
    SegmentWriter(const SegmentWriter&) = delete;
    SegmentWriter& operator=(const SegmentWriter&) = delete;

    WriterStatus status() const { return status_; }
    //! Why the writer failed; empty while it is writing.
    const std::string& error_text() const { return error_; }
    //! True while the writer has an audio track that still takes samples.
    bool has_audio() const;
    std::optional<std::uint32_t> audio_rate() const;
    const SegmentWriterSettings& settings() const { return settings_; }

    //! Encodes one BGRA frame (scaled when its size differs from the writer's) shown from `pts_us` on.
    //! A frame not later than the previous one is dropped (answers false). The first frame at or after
    //! each whole second is encoded as a key frame and closes the previous segment. The first frame is
    //! shown from 0 on, whatever its time, so the video track starts with the audio track.
    bool append_video(const BgraView& frame, std::int64_t pts_us);

    //! Makes sure a segment begins at the whole second `boundary_us`: when no frame at or after it has
    //! been appended yet, the last frame is encoded again at that instant as a key frame. Lets a still
    //! screen (no new frames) still produce one-second segments. Answers whether a frame was encoded.
    bool cut_at(std::int64_t boundary_us);

    //! Places mono samples at `position` (counted in samples at the audio rate from the start). A
    //! position past the end of what the track holds fills the gap with silence; samples before that end
    //! are dropped. Ignored without an audio track. The first 1024 samples of the track make room for
    //! the encoder's priming, so that every later sample plays at its own time. An error of the audio
    //! encoder ends the audio track (answered once as an error) but never the video.
    Result<void> append_audio(std::span<const float> samples, std::uint64_t position);

    //! Ends the recording at `end_us` (the last frame lasts until then), writes the last segment and
    //! closes the encoders. Status becomes Completed, or Failed on an error.
    Result<void> finish(std::int64_t end_us);

    //! The segments written since the last call, in order.
    std::vector<std::vector<std::uint8_t>> take_segments();

    //! Microseconds of the newest appended frame, or nothing before the first.
    std::optional<std::int64_t> last_video_pts() const;
    //! How many pictures went through the video encoder (repeats by `cut_at` included).
    std::uint64_t encoded_frames() const { return encoded_frames_; }

    struct Impl;

private:
    explicit SegmentWriter(const SegmentWriterSettings& settings);
    void fail(std::string text);

    SegmentWriterSettings settings_;
    WriterStatus status_ = WriterStatus::Writing;
    std::string error_;
    std::uint64_t encoded_frames_ = 0;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zolvik::media

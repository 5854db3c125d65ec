#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace zolvik::test {

struct ProbedStream {
    std::string codec;  // "h264", "aac"
    int profile = 0;    // FFmpeg's profile number (100 is H.264 High)
    int width = 0;
    int height = 0;
    int sample_rate = 0;
    int channels = 0;
};

struct ProbedPacket {
    int stream = 0;
    std::int64_t pts_us = 0;
    std::int64_t dts_us = 0;
    std::int64_t duration_us = 0;
    bool key = false;
    std::int64_t pos = -1;  // byte offset in the file
    int size = 0;
};

struct ProbedFrame {
    std::int64_t pts_us = 0;
    char picture_type = '?';  // 'I', 'P', 'B'
    double mean_luma = -1;    // the picture's average Y value (0..255); -1 when not 8-bit 4:2:0
};

//! What libavformat and libavcodec make of an MPEG-4 file held in memory.
struct Mp4Probe {
    std::string format;  // the demuxer's names, "mov,mp4,..."
    std::vector<ProbedStream> streams;
    std::vector<ProbedPacket> packets;
    std::vector<ProbedFrame> video_frames;  // decoded pictures, in output order
    std::vector<float> audio;               // decoded audio (first channel)
    std::int64_t audio_start_us = 0;        // timestamp of the first decoded audio sample
    int video_stream = -1;
    int audio_stream = -1;
};

//! One track's part of one media segment, read from its moof box.
struct FragmentTrack {
    std::uint32_t track_id = 0;
    std::string handler;  // "vide" or "soun"
    double start = 0;     // seconds: the fragment's base decode time
    double duration = 0;  // seconds: the sum of its sample durations
    std::uint32_t samples = 0;
    bool starts_with_sync_sample = false;
};

//! The box layout of a segmented recording: the initialization segment's tracks, then per media
//! segment the tracks it carries.
struct FragmentLayout {
    std::vector<std::vector<FragmentTrack>> segments;  // one entry per media segment
    //! The fragment of `handler` in media segment `index`, or null.
    const FragmentTrack* track(std::size_t index, const std::string& handler) const;
};

//! Reads the initialization segment (first) and each media segment's moof with its own box parser, so
//! segment boundaries and sample durations are checked as a player sees them. Error on a malformed box.
Result<FragmentLayout> read_fragments(const std::vector<std::vector<std::uint8_t>>& segments);

//! Demuxes and decodes the whole file. An error when FFmpeg cannot open or decode it.
Result<Mp4Probe> probe_mp4(const std::vector<std::uint8_t>& bytes);

//! The bytes of several segments one after the other.
std::vector<std::uint8_t> concatenate(const std::vector<std::vector<std::uint8_t>>& segments);

//! The four-character type of the first box of a buffer ("ftyp", "moof", ...), or "" when too short.
std::string first_box_type(const std::vector<std::uint8_t>& bytes);

}  // namespace zolvik::test

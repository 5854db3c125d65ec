/*
 * Gives tests two views of an MPEG-4 recording held in memory. probe_mp4 hands the bytes to
 * libavformat through a custom read/seek context and records every demuxed packet with times
 * rescaled to microseconds. It decodes each stream that has a decoder, keeping each picture's type
 * and mean luma and the first audio plane as floats. read_fragments instead walks the ISO BMFF
 * boxes itself: it learns track ids, timescales, handlers and trex defaults from the first
 * segment's moov, then sums each later segment's trun sample durations per traf. The two paths
 * share nothing but the input bytes.
 */
#include "support/mp4_probe.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

namespace zolvik::test {

namespace {

// Target time base for every rescaled timestamp: av_rescale_q with a stream base of 1/90000 turns
// pts 180000 into 2000000 microseconds.
constexpr AVRational kMicros{1, 1'000'000};

// Cursor over the caller's vector for libavformat's custom I/O; only a pointer is kept, so the
// vector must outlive the format context.
struct Reader {
    const std::vector<std::uint8_t>* bytes;
    std::size_t offset = 0;

    // Copies at most `size` bytes from the cursor and advances it; a cursor already at the end
    // returns AVERROR_EOF, the end signal a read callback gives libavformat.
    static int read(void* opaque, std::uint8_t* target, int size) {
        auto* self = static_cast<Reader*>(opaque);
        const std::size_t left = self->bytes->size() - self->offset;
        if (left == 0) return AVERROR_EOF;
        const auto n = std::min<std::size_t>(left, static_cast<std::size_t>(size));
        std::memcpy(target, self->bytes->data() + self->offset, n);
        self->offset += n;
        return static_cast<int>(n);
    }

    // AVSEEK_SIZE asks only for the total length; otherwise AVSEEK_FORCE is masked off and the
    // offset counts from the start, the cursor or the end. Example: on 100 bytes, seek(-8,
    // SEEK_END) moves to 92, while a target below 0 or past 100 returns -1 and leaves the cursor
    // where it was.
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<Reader*>(opaque);
        const auto size = static_cast<std::int64_t>(self->bytes->size());
        if (whence == AVSEEK_SIZE) return size;
        std::int64_t target = offset;
        if ((whence & ~AVSEEK_FORCE) == SEEK_CUR) target += static_cast<std::int64_t>(self->offset);
        if ((whence & ~AVSEEK_FORCE) == SEEK_END) target += size;
        if (target < 0 || target > size) return -1;
        self->offset = static_cast<std::size_t>(target);
        return target;
    }
};

// Turns a negative libav error code into its message for the error texts below.
std::string av_text(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

// Owns one decoder context, freed on every return as the vector of slots goes out of scope;
// streams without a decoder leave it null.
struct Decoder {
    AVCodecContext* context = nullptr;
    ~Decoder() { avcodec_free_context(&context); }
};

}  // namespace

// Appends each segment's bytes in order; an empty list gives an empty vector.
std::vector<std::uint8_t> concatenate(const std::vector<std::vector<std::uint8_t>>& segments) {
    std::vector<std::uint8_t> all;
    for (const auto& segment : segments) all.insert(all.end(), segment.begin(), segment.end());
    return all;
}

// The type follows the 4-byte size field, at bytes 4 to 7; a buffer under 8 bytes holds no full
// header and gives an empty string.
std::string first_box_type(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 8) return "";
    return std::string(reinterpret_cast<const char*>(bytes.data()) + 4, 4);
}

Result<Mp4Probe> probe_mp4(const std::vector<std::uint8_t>& bytes) {
    Reader reader{&bytes};
    // 64 KiB buffer for the AVIO context; a write flag of 0 makes the context read-only, matching
    // the null write callback.
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(64 * 1024));
    AVIOContext* io = avio_alloc_context(buffer, 64 * 1024, 0, &reader, &Reader::read, nullptr, &Reader::seek);
    AVFormatContext* format = avformat_alloc_context();
    format->pb = io;
    // Marks pb as caller-owned so avformat_close_input leaves it alone, which is why the cleanup
    // frees the buffer and the context itself.
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    // A non-null dummy pointer makes the deleter run on every return below. It captures by
    // reference, so it sees format and io as they are at exit. io->buffer is freed rather than the
    // first pointer because libavformat may swap in another buffer while reading.
    auto cleanup = std::unique_ptr<void, std::function<void(void*)>>(reinterpret_cast<void*>(1), [&](void*) {
        avformat_close_input(&format);
        av_freep(&io->buffer);
        avio_context_free(&io);
    });
    // avformat_open_input frees a caller-allocated context when it fails, so format is cleared to
    // keep the cleanup from closing it a second time.
    if (const int code = avformat_open_input(&format, nullptr, nullptr, nullptr); code < 0) {
        format = nullptr;
        return make_error("cannot open: " + av_text(code));
    }
    // Reads ahead so codec parameters such as width, sample rate and profile are filled in before
    // they are copied out.
    if (const int code = avformat_find_stream_info(format, nullptr); code < 0) {
        return make_error("no stream info: " + av_text(code));
    }
    Mp4Probe probe;
    probe.format = format->iformat->name;
    // One decoder slot per stream index, so a packet's stream index addresses its slot directly.
    std::vector<Decoder> decoders(format->nb_streams);
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVCodecParameters* par = format->streams[i]->codecpar;
        ProbedStream stream;
        stream.codec = avcodec_get_name(par->codec_id);
        stream.profile = par->profile;
        stream.width = par->width;
        stream.height = par->height;
        stream.sample_rate = par->sample_rate;
        stream.channels = par->ch_layout.nb_channels;
        probe.streams.push_back(stream);
        // Only the first video and first audio stream feed video_frames and audio; frames of any
        // other stream are decoded but dropped in receive.
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && probe.video_stream < 0) probe.video_stream = static_cast<int>(i);
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && probe.audio_stream < 0) probe.audio_stream = static_cast<int>(i);
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        // A codec without a decoder leaves the slot null: its packets are still listed but never
        // decoded.
        if (!codec) continue;
        decoders[i].context = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(decoders[i].context, par);
        // pkt_timebase gives the decoder the stream's own time base, so best_effort_timestamp
        // comes out in that base and can be rescaled with it in receive.
        decoders[i].context->pkt_timebase = format->streams[i]->time_base;
        if (const int code = avcodec_open2(decoders[i].context, codec, nullptr); code < 0) {
            return make_error("cannot open a decoder: " + av_text(code));
        }
    }

    // Average of the Y plane for 8-bit 4:2:0 pictures, -1 otherwise. Rows are stepped by linesize,
    // which can exceed the width because of padding. Example: a 2x2 picture with Y values 16, 16,
    // 235, 235 gives 502 / 4 = 125.5.
    auto mean_luma = [](const AVFrame& picture) {
        if ((picture.format != AV_PIX_FMT_YUV420P && picture.format != AV_PIX_FMT_YUVJ420P) || picture.width <= 0 ||
            picture.height <= 0)
            return -1.0;
        double sum = 0;
        for (int y = 0; y < picture.height; ++y) {
            const std::uint8_t* row = picture.data[0] + std::ptrdiff_t(y) * picture.linesize[0];
            for (int x = 0; x < picture.width; ++x) sum += row[x];
        }
        return sum / (double(picture.width) * picture.height);
    };
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Set by the first audio frame, so audio_start_us keeps the earliest decoded audio timestamp.
    bool audio_started = false;
    // Drains every frame a decoder has ready. EAGAIN (more input needed) and EOF (fully flushed)
    // both end the loop normally, and any other negative code becomes an error. Each frame is
    // unreferenced after use so the one shared frame can be refilled.
    auto receive = [&](int index) -> Result<void> {
        AVCodecContext* context = decoders[static_cast<std::size_t>(index)].context;
        const AVRational base = format->streams[index]->time_base;
        for (;;) {
            const int code = avcodec_receive_frame(context, frame);
            if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) return ok();
            if (code < 0) return make_error("decoding failed: " + av_text(code));
            if (index == probe.video_stream) {
                probe.video_frames.push_back({av_rescale_q(frame->best_effort_timestamp, base, kMicros),
                                              av_get_picture_type_char(frame->pict_type), mean_luma(*frame)});
            } else if (index == probe.audio_stream) {
                if (!audio_started) {
                    probe.audio_start_us = av_rescale_q(frame->best_effort_timestamp, base, kMicros);
                    audio_started = true;
                }
                // Takes plane 0 as float samples, which for planar float output is the first
                // channel; nb_samples values are copied per frame.
                const auto* samples = reinterpret_cast<const float*>(frame->extended_data[0]);
                probe.audio.insert(probe.audio.end(), samples, samples + frame->nb_samples);
            }
            av_frame_unref(frame);
        }
    };
    // Holds the first failure; both loops below stop as soon as it becomes an error.
    Result<void> outcome = ok();
    while (outcome && av_read_frame(format, packet) >= 0) {
        const AVRational base = format->streams[packet->stream_index]->time_base;
        // Every packet is recorded whether decoded or not; pos is the byte offset libavformat
        // reports, -1 when unknown.
        probe.packets.push_back({packet->stream_index, av_rescale_q(packet->pts, base, kMicros),
                                 av_rescale_q(packet->dts, base, kMicros), av_rescale_q(packet->duration, base, kMicros),
                                 (packet->flags & AV_PKT_FLAG_KEY) != 0, packet->pos, packet->size});
        const int index = packet->stream_index;
        if (decoders[static_cast<std::size_t>(index)].context) {
            if (const int code = avcodec_send_packet(decoders[static_cast<std::size_t>(index)].context, packet); code < 0) {
                outcome = make_error("a packet was refused: " + av_text(code));
            } else {
                outcome = receive(index);
            }
        }
        // Unreferenced each round so av_read_frame can refill the same packet.
        av_packet_unref(packet);
    }
    // Must follow the last real packet: a null packet puts each decoder into draining mode, and
    // receive then collects the frames it still held back, such as reordered pictures, until
    // AVERROR_EOF.
    for (unsigned i = 0; outcome && i < format->nb_streams; ++i) {
        if (!decoders[i].context) continue;
        avcodec_send_packet(decoders[i].context, nullptr);
        outcome = receive(static_cast<int>(i));
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    // Packet and frame are already freed here; the decoders and the format context go with the
    // Decoder destructors and the cleanup as the function returns.
    if (!outcome) return std::move(outcome).take_error();
    return probe;
}

}  // namespace zolvik::test

namespace zolvik::test {

namespace {

// One box inside a parent buffer. body points into the caller's bytes, so a Box is valid only
// while those bytes live; size excludes the header.
struct Box {
    std::string type;
    const std::uint8_t* body = nullptr;
    std::size_t size = 0;
};

// Big-endian reads, the byte order of every ISO BMFF field.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

// Splits a buffer into consecutive sibling boxes that must cover it exactly. Size 1 means a 64-bit
// size follows the type, giving a 16-byte header; size 0 means the box runs to the end of the
// buffer. Example: a first word of 16 with type free gives an 8-byte body, and the next box starts
// at offset 16.
Result<std::vector<Box>> children(const std::uint8_t* data, std::size_t size) {
    std::vector<Box> boxes;
    std::size_t at = 0;
    while (at + 8 <= size) {
        std::uint64_t length = be32(data + at);
        std::size_t header = 8;
        if (length == 1) {
            if (at + 16 > size) return make_error("short large box");
            length = be64(data + at + 8);
            header = 16;
        } else if (length == 0) {
            length = size - at;
        }
        // A length below its own header would not move `at` forward, and one past the parent would
        // read outside it; both are rejected.
        if (length < header || at + length > size) return make_error("box overruns its parent");
        boxes.push_back({std::string(reinterpret_cast<const char*>(data + at + 4), 4), data + at + header,
                         static_cast<std::size_t>(length - header)});
        at += static_cast<std::size_t>(length);
    }
    // Reached when 1 to 7 bytes remain, too few for another header.
    if (at != size) return make_error("trailing bytes after the last box");
    return boxes;
}

// First box of that type, or null; repeated types such as trak and traf are walked with loops
// instead.
const Box* find(const std::vector<Box>& boxes, const std::string& type) {
    for (const auto& box : boxes) {
        if (box.type == type) return &box;
    }
    return nullptr;
}

// What the initialization segment says about one track id: its handler type, its media timescale,
// and the trex defaults its fragments fall back on.
struct TrackInfo {
    std::string handler;
    std::uint32_t timescale = 0;
    std::uint32_t default_duration = 0;
    std::uint32_t default_flags = 0;
};

// The sample_is_non_sync_sample bit of ISO BMFF sample flags; when it is clear, the sample is a
// sync sample.
constexpr std::uint32_t kNonSync = 0x10000;

}  // namespace

// Linear search of one media segment's tracks for the first with that handler; an index past the
// last segment gives null.
const FragmentTrack* FragmentLayout::track(std::size_t index, const std::string& handler) const {
    if (index >= segments.size()) return nullptr;
    for (const auto& track : segments[index]) {
        if (track.handler == handler) return &track;
    }
    return nullptr;
}

Result<FragmentLayout> read_fragments(const std::vector<std::vector<std::uint8_t>>& segments) {
    // The initialization segment is required; given only that, the layout has no media segments.
    if (segments.empty()) return make_error("no segments");
    std::map<std::uint32_t, TrackInfo> tracks;
    auto top = children(segments[0].data(), segments[0].size());
    if (!top) return std::move(top).take_error();
    const Box* moov = find(*top, "moov");
    if (!moov) return make_error("the first segment has no moov");
    auto moov_boxes = children(moov->body, moov->size);
    if (!moov_boxes) return std::move(moov_boxes).take_error();
    for (const auto& trak : *moov_boxes) {
        if (trak.type != "trak") continue;
        auto trak_boxes = children(trak.body, trak.size);
        if (!trak_boxes) return std::move(trak_boxes).take_error();
        const Box* tkhd = find(*trak_boxes, "tkhd");
        const Box* mdia = find(*trak_boxes, "mdia");
        if (!tkhd || !mdia) return make_error("a track without tkhd or mdia");
        // track_ID follows version/flags and the creation and modification times, which are 64-bit
        // in version 1 (offset 20) and 32-bit in version 0 (offset 12). mdhd's timescale sits at
        // the same offsets.
        const std::uint32_t id = be32(tkhd->body + (tkhd->body[0] == 1 ? 20 : 12));
        auto mdia_boxes = children(mdia->body, mdia->size);
        if (!mdia_boxes) return std::move(mdia_boxes).take_error();
        const Box* mdhd = find(*mdia_boxes, "mdhd");
        const Box* hdlr = find(*mdia_boxes, "hdlr");
        if (!mdhd || !hdlr) return make_error("a track without mdhd or hdlr");
        tracks[id].timescale = be32(mdhd->body + (mdhd->body[0] == 1 ? 20 : 12));
        // handler_type follows 4 bytes of version/flags and 4 bytes of pre_defined.
        tracks[id].handler = std::string(reinterpret_cast<const char*>(hdlr->body + 8), 4);
    }
    if (const Box* mvex = find(*moov_boxes, "mvex")) {
        auto mvex_boxes = children(mvex->body, mvex->size);
        if (!mvex_boxes) return std::move(mvex_boxes).take_error();
        for (const auto& trex : *mvex_boxes) {
            if (trex.type != "trex") continue;
            // trex fields after version/flags: track_ID at 4, default sample description index at
            // 8, default duration at 12, default size at 16 and default flags at 20.
            auto& info = tracks[be32(trex.body + 4)];
            info.default_duration = be32(trex.body + 12);
            info.default_flags = be32(trex.body + 20);
        }
    }

    FragmentLayout layout;
    // Segment 0 is the initialization segment, so media segment s lands at layout index s - 1.
    for (std::size_t s = 1; s < segments.size(); ++s) {
        auto boxes = children(segments[s].data(), segments[s].size());
        if (!boxes) return std::move(boxes).take_error();
        const Box* moof = find(*boxes, "moof");
        if (!moof || !find(*boxes, "mdat")) return make_error("a media segment without moof and mdat");
        auto moof_boxes = children(moof->body, moof->size);
        if (!moof_boxes) return std::move(moof_boxes).take_error();
        std::vector<FragmentTrack> parts;
        for (const auto& traf : *moof_boxes) {
            if (traf.type != "traf") continue;
            auto traf_boxes = children(traf.body, traf.size);
            if (!traf_boxes) return std::move(traf_boxes).take_error();
            const Box* tfhd = find(*traf_boxes, "tfhd");
            if (!tfhd) return make_error("a traf without tfhd");
            // tfhd flag bits say which optional fields follow track_ID, in this order: base data
            // offset (0x01, 8 bytes), sample description index (0x02), default duration (0x08),
            // default size (0x10) and default flags (0x20). Only the two defaults are kept; the
            // rest are stepped over.
            const std::uint32_t tf_flags = be32(tfhd->body) & 0xffffff;
            FragmentTrack part;
            part.track_id = be32(tfhd->body + 4);
            const TrackInfo info = tracks[part.track_id];
            // A timescale of 0 marks an id the moov never described, and dividing by it below
            // would give no meaningful time.
            if (info.timescale == 0) return make_error("a fragment of an unknown track");
            part.handler = info.handler;
            const std::uint8_t* p = tfhd->body + 8;
            if (tf_flags & 0x01) p += 8;
            if (tf_flags & 0x02) p += 4;
            std::uint32_t default_duration = info.default_duration;
            std::uint32_t default_flags = info.default_flags;
            if (tf_flags & 0x08) default_duration = be32(p), p += 4;
            if (tf_flags & 0x10) p += 4;
            if (tf_flags & 0x20) default_flags = be32(p);
            // Without a tfdt, the fragment is taken to start at 0.
            std::uint64_t base = 0;
            if (const Box* tfdt = find(*traf_boxes, "tfdt")) {
                base = tfdt->body[0] == 1 ? be64(tfdt->body + 4) : be32(tfdt->body + 4);
            }
            std::uint64_t total = 0;
            bool first = true;
            for (const auto& trun : *traf_boxes) {
                if (trun.type != "trun") continue;
                // trun optional fields: data offset (0x01) and first-sample flags (0x04) once per
                // run, then per sample duration (0x100), size (0x200), flags (0x400) and
                // composition offset (0x800), each 4 bytes.
                const std::uint32_t tr_flags = be32(trun.body) & 0xffffff;
                const std::uint32_t count = be32(trun.body + 4);
                const std::uint8_t* q = trun.body + 8;
                if (tr_flags & 0x01) q += 4;
                std::optional<std::uint32_t> first_flags;
                if (tr_flags & 0x04) first_flags = be32(q), q += 4;
                for (std::uint32_t i = 0; i < count; ++i) {
                    std::uint32_t duration = default_duration;
                    std::uint32_t flags = default_flags;
                    if (tr_flags & 0x100) duration = be32(q), q += 4;
                    if (tr_flags & 0x200) q += 4;
                    if (tr_flags & 0x400) flags = be32(q), q += 4;
                    if (tr_flags & 0x800) q += 4;
                    // First-sample flags replace the first sample's flags, whether those came from
                    // a per-sample field or from the defaults.
                    if (i == 0 && first_flags) flags = *first_flags;
                    // Checked after each sample's fields are passed, so a count larger than the
                    // box can hold ends in an error.
                    if (q > trun.body + trun.size) return make_error("a trun overruns its box");
                    // Only the very first sample of the traf, across all its truns, decides
                    // starts_with_sync_sample.
                    if (first) part.starts_with_sync_sample = (flags & kNonSync) == 0;
                    first = false;
                    total += duration;
                    ++part.samples;
                }
            }
            // Times divide by the track's timescale. Example: timescale 48000, base 96000 and 10
            // samples of default duration 1024 give a start of 2.0 s and a duration of 10240 /
            // 48000 ≈ 0.213 s.
            part.start = static_cast<double>(base) / info.timescale;
            part.duration = static_cast<double>(total) / info.timescale;
            parts.push_back(part);
        }
        layout.segments.push_back(std::move(parts));
    }
    return layout;
}

}  // namespace zolvik::test

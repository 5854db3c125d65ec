/*
 * Encodes BGRA frames to H.264 and mono float audio to AAC with FFmpeg, and muxes both into
 * fragmented MPEG-4 held in memory through a write callback. create opens the encoders and writes
 * the header, which is cut off as the first segment. append_video converts each frame and forces a
 * key frame on the first frame of every whole second; cut_at repeats the last picture at a
 * boundary when no new frame came. Each encoded video packet is held until the next one gives its
 * duration, and a packet that opens a segment first writes its predecessor and flushes a fragment
 * into the list that take_segments hands out. Audio is placed by sample position and fed to AAC in
 * whole encoder frames; finish drains both encoders and closes the last segment.
 */
#include "media/segment_writer.h"

#include <algorithm>
#include <deque>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

namespace zolvik::media {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
// Timestamps arrive in microseconds and are rescaled to 90 kHz video ticks: 33,333 us becomes
// 3,000 ticks.
constexpr AVRational kMicros{1, 1'000'000};
constexpr AVRational kVideoTimeBase{1, 90'000};
// The AVIO layer gathers this many bytes before calling write_bytes; cut_segment flushes it so no
// partial buffer is left behind.
constexpr int kIoBufferSize = 64 * 1024;

// Turns an FFmpeg error code into its message text for the error strings below.
std::string av_text(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

// Frees an options dictionary on every exit path, including create's early returns; avcodec_open2
// leaves the entries it did not use in it.
struct DictionaryGuard {
    AVDictionary* dict = nullptr;
    ~DictionaryGuard() { av_dict_free(&dict); }
};

}  // namespace

// create looks the encoder up by the same name, so false here means create would fail at that
// step.
bool h264_encoder_available() { return avcodec_find_encoder_by_name("libx264") != nullptr; }

// Six bits per sample, capped: 8000 Hz gives 48,000 bit/s, while 48000 Hz gives 288,000, which is
// capped to 96,000.
std::int64_t aac_bit_rate(std::uint32_t rate) { return std::min<std::int64_t>(6 * std::int64_t{rate}, 96'000); }

// Owns the FFmpeg objects of one writer, together with the buffers and counters that tie video
// packets, segment cuts and audio samples together.
struct SegmentWriter::Impl {
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    AVCodecContext* video = nullptr;
    AVStream* video_stream = nullptr;
    AVFrame* picture = nullptr;
    AVCodecContext* audio = nullptr;
    AVStream* audio_stream = nullptr;
    AVFrame* audio_frame = nullptr;
    AVPacket* packet = nullptr;
    // The newest video packet waits until the next one shows how long it lasts.
    AVPacket* held = nullptr;
    // True while `held` carries a packet that has not been written yet.
    bool holding = false;
    bool header_written = false;

    std::vector<std::uint8_t> pending;  // bytes the muxer wrote since the last segment was cut
    // Finished segments in output order, the initialization segment first; take_segments empties
    // it.
    std::vector<std::vector<std::uint8_t>> segments;

    // Time of the last picture sent to the encoder, including one repeated by cut_at; every new
    // frame must come after it.
    std::optional<std::int64_t> last_pts_us;
    // The first whole second not yet opened by a key frame; a frame at or past it becomes the next
    // key frame.
    std::int64_t next_boundary_us = 0;
    std::deque<std::int64_t> forced_keys;  // codec-time pts of the frames that open a segment
    // Stays false until a video packet has reached the muxer, so the first key frame does not cut
    // an empty segment in front of it.
    bool first_packet_written = false;

    // The AAC encoder puts this many priming samples in front of what it is given, and a fragmented
    // file has no edit list to hide them; dropping as many from the start of the track keeps every
    // later sample at its own time.
    std::uint64_t audio_skip = 0;
    // Once set, has_audio answers false, and both append_audio and finish leave the audio track
    // alone.
    bool audio_failed = false;
    int audio_fill = 0;               // samples in audio_frame not yet encoded
    std::uint64_t audio_encoded = 0;  // samples handed to the AAC encoder
    // audio_end always equals the skipped priming samples plus audio_encoded plus audio_fill.
    std::uint64_t audio_end = 0;      // samples placed on the track (encoded + in audio_frame)

    // Frees whatever create managed to allocate. The AVIO buffer is released separately, because
    // avio_context_free does not free it.
    ~Impl() {
        av_packet_free(&held);
        av_packet_free(&packet);
        av_frame_free(&audio_frame);
        av_frame_free(&picture);
        avcodec_free_context(&audio);
        avcodec_free_context(&video);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        avformat_free_context(format);
    }

    // AVIO write callback: appends each flushed chunk to pending and reports every byte as
    // written.
    static int write_bytes(void* opaque, std::uint8_t* data, int size) {
        auto* self = static_cast<Impl*>(opaque);
        self->pending.insert(self->pending.end(), data, data + size);
        return size;
    }

    // Flushes AVIO so every muxed byte reaches pending, then moves pending into segments; nothing
    // is added when no bytes were written since the last cut.
    void cut_segment() {
        avio_flush(io);
        if (!pending.empty()) segments.push_back(std::exchange(pending, {}));
    }

    // Rescales from the encoder's time base to the stream's, which the muxer may have changed
    // while writing the header. It then writes without interleaving and unrefs the packet whether
    // or not the write succeeded.
    Result<void> write_packet(AVPacket* pkt, AVCodecContext* codec, AVStream* stream) {
        pkt->stream_index = stream->index;
        av_packet_rescale_ts(pkt, codec->time_base, stream->time_base);
        const int code = av_write_frame(format, pkt);
        av_packet_unref(pkt);
        if (code < 0) return make_error("could not write a packet: " + av_text(code));
        return ok();
    }

    // Passes one encoded video packet on. A packet that opens a segment first closes the previous one.
    Result<void> take_video_packet(AVPacket* pkt) {
        // Stale forced-key times are dropped; only a packet whose pts matches the front opens a
        // segment. With forced keys {0, 90000}, a packet at 90000 pops both entries.
        bool opens_segment = false;
        while (!forced_keys.empty() && forced_keys.front() < pkt->pts) forced_keys.pop_front();
        if (!forced_keys.empty() && forced_keys.front() == pkt->pts) {
            forced_keys.pop_front();
            opens_segment = true;
        }
        // The held packet's duration is the gap to this packet, at least one tick: frames at 0 and
        // 3000 ticks give the first a duration of 3000.
        if (holding) {
            held->duration = std::max<std::int64_t>(1, pkt->pts - held->pts);
            holding = false;
            if (auto written = write_packet(held, video, video_stream); !written) return written;
            first_packet_written = true;
        }
        // With frag_custom, a null frame makes the muxer write its buffered packets as one
        // fragment. This happens after the previous packet and before the key frame is held, so
        // each segment begins at its key frame.
        if (opens_segment && first_packet_written) {
            const int code = av_write_frame(format, nullptr);
            if (code < 0) return make_error("could not close a segment: " + av_text(code));
            cut_segment();
        }
        // Moves the packet's data into held, leaving `packet` empty for the next receive.
        av_packet_move_ref(held, pkt);
        holding = true;
        return ok();
    }

    // Pulls every packet the encoder has ready; EAGAIN (more input needed) and EOF (fully drained)
    // both end the loop without error.
    Result<void> drain_video() {
        for (;;) {
            const int code = avcodec_receive_packet(video, packet);
            if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) return ok();
            if (code < 0) return make_error("the video encoder failed: " + av_text(code));
            if (auto taken = take_video_packet(packet); !taken) return taken;
        }
    }

    // The key frame's codec pts goes into forced_keys before sending, so take_video_packet can
    // recognize it when it comes out. pict_type I, together with the forced-idr option, makes it
    // an IDR frame.
    Result<void> encode_picture(std::int64_t pts_us, bool key) {
        picture->pts = av_rescale_q(pts_us, kMicros, video->time_base);
        picture->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (key) forced_keys.push_back(picture->pts);
        const int code = avcodec_send_frame(video, picture);
        if (code < 0) return make_error("the video encoder refused a frame: " + av_text(code));
        return drain_video();
    }

    // Writes each ready AAC packet straight to the muxer; unlike video, nothing is held back.
    Result<void> drain_audio() {
        for (;;) {
            const int code = avcodec_receive_packet(audio, packet);
            if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) return ok();
            if (code < 0) return make_error("the audio encoder failed: " + av_text(code));
            if (auto written = write_packet(packet, audio, audio_stream); !written) return written;
        }
    }

    // The frame's pts is the count of samples already encoded, so with a frame size of 1024 the
    // frames get pts 0, 1024, 2048. nb_samples is reset to the full size afterwards. Only finish
    // sends a short frame, because place_audio sends only full ones.
    Result<void> encode_audio_frame() {
        if (audio_fill == 0) return ok();
        if (const int code = av_frame_make_writable(audio_frame); code < 0) {
            return make_error("no audio frame: " + av_text(code));
        }
        audio_frame->nb_samples = audio_fill;
        audio_frame->pts = static_cast<std::int64_t>(audio_encoded);
        audio_encoded += static_cast<std::uint64_t>(audio_fill);
        audio_fill = 0;
        const int code = avcodec_send_frame(audio, audio_frame);
        audio_frame->nb_samples = audio->frame_size;
        if (code < 0) return make_error("the audio encoder refused samples: " + av_text(code));
        return drain_audio();
    }

    // Places samples (or silence when `samples` is null) at the end of the track.
    Result<void> place_audio(const float* samples, std::uint64_t count) {
        // Priming samples are counted into audio_end without being encoded: with 1024 to skip, a
        // first call of 1500 samples encodes only the last 476.
        if (audio_skip > 0) {
            const auto skipped = std::min(audio_skip, count);
            audio_skip -= skipped;
            audio_end += skipped;
            count -= skipped;
            if (samples) samples += skipped;
        }
        while (count > 0) {
            // A fresh frame is made writable before its first sample goes in, because the encoder
            // may still reference the previous contents.
            if (audio_fill == 0) {
                if (const int code = av_frame_make_writable(audio_frame); code < 0) {
                    return make_error("no audio frame: " + av_text(code));
                }
            }
            // Fills at most the room left in the frame: with frame_size 1024 and 1000 samples in,
            // 300 samples put 24 here, send the frame, and start the next with 276.
            const auto room = static_cast<std::uint64_t>(audio->frame_size - audio_fill);
            const auto n = std::min(room, count);
            float* target = reinterpret_cast<float*>(audio_frame->data[0]) + audio_fill;
            if (samples) {
                std::copy_n(samples, n, target);
                samples += n;
            } else {
                std::fill_n(target, n, 0.0f);
            }
            audio_fill += static_cast<int>(n);
            audio_end += n;
            count -= n;
            if (audio_fill == audio->frame_size) {
                if (auto encoded = encode_audio_frame(); !encoded) return encoded;
            }
        }
        return ok();
    }
};

SegmentWriter::SegmentWriter(const SegmentWriterSettings& settings)
    : settings_(settings), impl_(std::make_unique<Impl>()) {}

SegmentWriter::~SegmentWriter() = default;

// A failed audio track counts as none, so later append_audio calls return ok without work.
bool SegmentWriter::has_audio() const { return impl_->audio != nullptr && !impl_->audio_failed; }

std::optional<std::uint32_t> SegmentWriter::audio_rate() const {
    if (!has_audio()) return std::nullopt;
    return static_cast<std::uint32_t>(impl_->audio->sample_rate);
}

std::optional<std::int64_t> SegmentWriter::last_video_pts() const { return impl_->last_pts_us; }

// Keeps only the first error; later failures do not overwrite it.
void SegmentWriter::fail(std::string text) {
    if (status_ == WriterStatus::Failed) return;
    status_ = WriterStatus::Failed;
    error_ = std::move(text);
}

Result<std::unique_ptr<SegmentWriter>> SegmentWriter::create(const SegmentWriterSettings& settings) {
    // 4:2:0 needs even dimensions: 1366 x 767 is refused, while 1366 x 768 is accepted.
    if (settings.width < 2 || settings.height < 2 || settings.width % 2 != 0 || settings.height % 2 != 0) {
        return make_error("the frame size " + std::to_string(settings.width) + "x" +
                          std::to_string(settings.height) + " is not usable");
    }
    // FFmpeg's own chatter (encoder statistics) is not part of our log; only its errors are kept.
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_ERROR);
        return true;
    }();
    (void)quiet;
    // Built with new because the constructor is private; from here on, any early return destroys
    // the writer and Impl frees what was allocated so far.
    std::unique_ptr<SegmentWriter> writer(new SegmentWriter(settings));
    Impl& w = *writer->impl_;

    // An mp4 output context with no file name; output goes through the custom AVIO set up below.
    if (const int code = avformat_alloc_output_context2(&w.format, nullptr, "mp4", nullptr); code < 0) {
        return make_error("no MPEG-4 muxer: " + av_text(code));
    }

    // Video: H.264 High, no B-frames, key frames only where we force them.
    const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
    if (!h264) return make_error("the H.264 encoder is missing");
    w.video = avcodec_alloc_context3(h264);
    w.video->width = settings.width;
    w.video->height = settings.height;
    w.video->pix_fmt = AV_PIX_FMT_YUV420P;
    w.video->time_base = kVideoTimeBase;
    w.video->framerate = AVRational{settings.expected_frame_rate, 1};
    w.video->bit_rate = settings.video_bit_rate;
    w.video->max_b_frames = 0;
    // Far beyond a second: the encoder never places a key frame of its own off the one-second grid.
    w.video->gop_size = 100 * settings.expected_frame_rate;
    w.video->thread_count = settings.threads;
    w.video->thread_type = FF_THREAD_SLICE;
    // Puts the parameter sets in extradata, so they reach the initialization segment through the
    // stream parameters copied below.
    w.video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    {
        DictionaryGuard options;
        av_dict_set(&options.dict, "preset", settings.preset.c_str(), 0);
        av_dict_set(&options.dict, "profile", "high", 0);
        av_dict_set(&options.dict, "forced-idr", "1", 0);
        // No scene-cut key frames (they would drift off the grid) and no look-ahead (latency). Rate control
        // by the nominal rate (force-cfr): with frame times it would hold every frame back until the next
        // one arrives, which on a still screen can be seconds. The timestamps still reach the file.
        av_dict_set(&options.dict, "x264-params", "scenecut=0:rc-lookahead=0:sync-lookahead=0:bframes=0:force-cfr=1", 0);
        if (const int code = avcodec_open2(w.video, h264, &options.dict); code < 0) {
            return make_error("the H.264 encoder could not open: " + av_text(code));
        }
    }
    w.video_stream = avformat_new_stream(w.format, nullptr);
    w.video_stream->time_base = kVideoTimeBase;
    avcodec_parameters_from_context(w.video_stream->codecpar, w.video);

    w.picture = av_frame_alloc();
    w.picture->format = AV_PIX_FMT_YUV420P;
    w.picture->width = settings.width;
    w.picture->height = settings.height;
    if (const int code = av_frame_get_buffer(w.picture, 0); code < 0) {
        return make_error("no picture buffer: " + av_text(code));
    }

    // The audio track exists only when a rate is given; otherwise `audio` stays null and has_audio
    // answers false.
    if (settings.audio_rate) {
        const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!aac) return make_error("the AAC encoder is missing");
        w.audio = avcodec_alloc_context3(aac);
        w.audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
        w.audio->sample_rate = static_cast<int>(*settings.audio_rate);
        av_channel_layout_default(&w.audio->ch_layout, 1);
        // A positive audio_bit_rate is used as is; otherwise 44100 Hz gives min(264,600, 96,000) =
        // 96,000 bit/s.
        w.audio->bit_rate = settings.audio_bit_rate > 0 ? settings.audio_bit_rate : aac_bit_rate(*settings.audio_rate);
        // One tick per sample, so frame pts values and append_audio positions are both sample
        // counts.
        w.audio->time_base = AVRational{1, w.audio->sample_rate};
        w.audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // The fast coder costs about half of the default one's CPU; at these bit rates a voice sounds the same.
        DictionaryGuard audio_options;
        av_dict_set(&audio_options.dict, "aac_coder", "fast", 0);
        if (const int code = avcodec_open2(w.audio, aac, &audio_options.dict); code < 0) {
            return make_error("the AAC encoder could not open: " + av_text(code));
        }
        // initial_padding is known only after the encoder has opened; a negative value counts as
        // none.
        w.audio_skip = static_cast<std::uint64_t>(std::max(0, w.audio->initial_padding));
        w.audio_stream = avformat_new_stream(w.format, nullptr);
        w.audio_stream->time_base = w.audio->time_base;
        avcodec_parameters_from_context(w.audio_stream->codecpar, w.audio);
        w.audio_frame = av_frame_alloc();
        w.audio_frame->format = AV_SAMPLE_FMT_FLTP;
        w.audio_frame->sample_rate = w.audio->sample_rate;
        av_channel_layout_copy(&w.audio_frame->ch_layout, &w.audio->ch_layout);
        // The buffer holds exactly one encoder frame.
        w.audio_frame->nb_samples = w.audio->frame_size;
        if (const int code = av_frame_get_buffer(w.audio_frame, 0); code < 0) {
            return make_error("no audio buffer: " + av_text(code));
        }
    }

    w.packet = av_packet_alloc();
    // A separate packet for the held video packet, so receiving into `packet` never overwrites it.
    w.held = av_packet_alloc();

    auto* io_buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
    // Write-only, with Impl as the opaque pointer and no read or seek callbacks: muxed bytes go
    // only to write_bytes.
    w.io = avio_alloc_context(io_buffer, kIoBufferSize, 1, &w, nullptr, &Impl::write_bytes, nullptr);
    if (!w.io) {
        av_free(io_buffer);
        return make_error("no output context");
    }
    // Marked unseekable, so the muxer writes strictly forward and never seeks back into bytes
    // already cut into segments.
    w.io->seekable = 0;
    w.format->pb = w.io;
    // Tells libavformat that pb belongs to the caller, so freeing the format context leaves io to
    // the destructor.
    w.format->flags |= AVFMT_FLAG_CUSTOM_IO;

    DictionaryGuard muxer_options;
    // Fragments are cut by hand at key frames; the empty moov makes the header a segment of its own.
    av_dict_set(&muxer_options.dict, "movflags", "frag_custom+empty_moov+default_base_moof+skip_trailer", 0);
    if (const int code = avformat_write_header(w.format, &muxer_options.dict); code < 0) {
        return make_error("the MPEG-4 header could not be written: " + av_text(code));
    }
    w.header_written = true;
    // Flushes the header bytes and makes them a segment of their own, before any media fragment
    // exists.
    w.cut_segment();
    return writer;
}

bool SegmentWriter::append_video(const BgraView& frame, std::int64_t pts_us) {
    if (status_ != WriterStatus::Writing) return false;
    Impl& w = *impl_;
    // Negative or non-increasing times are refused without failing the writer: after frames at 0
    // and 40,000 us, another at 40,000 is dropped.
    if (pts_us < 0 || (w.last_pts_us && pts_us <= *w.last_pts_us)) return false;
    // The file's tracks all begin at zero; the first picture stands for the screen from the start.
    if (!w.last_pts_us) pts_us = 0;
    // The encoder may still reference the previous picture's buffer; this provides a writable one
    // before conversion.
    if (const int code = av_frame_make_writable(w.picture); code < 0) {
        fail("no picture buffer: " + av_text(code));
        return false;
    }
    const I420Planes planes{w.picture->data[0], w.picture->linesize[0], w.picture->data[1], w.picture->linesize[1],
                            w.picture->data[2], w.picture->linesize[2], settings_.width,  settings_.height};
    // A conversion failure drops only this frame: the writer stays Writing and last_pts_us is
    // unchanged.
    if (!bgra_to_i420(frame, planes)) return false;
    // A frame at 2,300,000 us that is key moves the boundary to 3,000,000 us, so a frame at
    // 2,950,000 is not key and one at 3,010,000 is.
    const bool key = !w.last_pts_us || pts_us >= w.next_boundary_us;
    if (key) w.next_boundary_us = (pts_us / kMicrosPerSecond + 1) * kMicrosPerSecond;
    w.last_pts_us = pts_us;
    ++encoded_frames_;
    // An encoder or muxer error fails the writer, and later calls then return false at once.
    if (auto encoded = w.encode_picture(pts_us, key); !encoded) {
        fail(encoded.error());
        return false;
    }
    return true;
}

bool SegmentWriter::cut_at(std::int64_t boundary_us) {
    if (status_ != WriterStatus::Writing) return false;
    Impl& w = *impl_;
    // A frame must exist, lie before the boundary, and the boundary must be due: with the last
    // frame at 1,400,000 us, cut_at(2,000,000) repeats it once, and a second call is refused.
    if (!w.last_pts_us || *w.last_pts_us >= boundary_us || boundary_us < w.next_boundary_us) return false;
    w.next_boundary_us = (boundary_us / kMicrosPerSecond + 1) * kMicrosPerSecond;
    w.last_pts_us = boundary_us;
    ++encoded_frames_;
    // The picture buffer still holds the last converted frame, so sending it again with a new pts
    // repeats that image as a key frame.
    if (auto encoded = w.encode_picture(boundary_us, true); !encoded) {
        fail(encoded.error());
        return false;
    }
    return true;
}

Result<void> SegmentWriter::append_audio(std::span<const float> samples, std::uint64_t position) {
    // Returns ok without work when there is no running writer or audio track, so an audio failure
    // is reported only once.
    if (status_ != WriterStatus::Writing || !has_audio()) return ok();
    Impl& w = *impl_;
    Result<void> placed = ok();
    // A gap is filled with silence first: with audio_end at 48,000 and position 48,960, 960 zero
    // samples come before the data.
    if (position > w.audio_end) {
        placed = w.place_audio(nullptr, position - w.audio_end);
    } else if (position < w.audio_end) {
        const auto overlap = std::min<std::uint64_t>(w.audio_end - position, samples.size());
        samples = samples.subspan(overlap);
    }
    if (placed) placed = w.place_audio(samples.data(), samples.size());
    // Any placement failure ends the audio track only; the video keeps going.
    if (!placed) w.audio_failed = true;
    return placed;
}

Result<void> SegmentWriter::finish(std::int64_t end_us) {
    if (status_ != WriterStatus::Writing) {
        return make_error(error_.empty() ? "the writer is not writing" : error_);
    }
    Impl& w = *impl_;
    // All steps run in this lambda, so the first error any of them returns fails the writer in one
    // place below.
    auto finished = [&]() -> Result<void> {
        // A null frame starts draining the encoder; EOF means it was already draining.
        if (const int code = avcodec_send_frame(w.video, nullptr); code < 0 && code != AVERROR_EOF) {
            return make_error("the video encoder could not drain: " + av_text(code));
        }
        if (auto drained = w.drain_video(); !drained) return drained;
        // The last packet has no successor to measure, so it lasts until end_us, or one nominal
        // frame when end_us is not past it: at 30 fps, 90,000 / 30 = 3,000 ticks.
        if (w.holding) {
            const std::int64_t end = av_rescale_q(end_us, kMicros, w.video->time_base);
            const std::int64_t nominal = w.video->time_base.den / (w.video->time_base.num * settings_.expected_frame_rate);
            w.held->duration = end > w.held->pts ? end - w.held->pts : nominal;
            w.holding = false;
            if (auto written = w.write_packet(w.held, w.video, w.video_stream); !written) return written;
        }
        // Sends the partial frame first, then drains AAC; a failed audio track is skipped.
        if (w.audio && !w.audio_failed) {
            if (auto encoded = w.encode_audio_frame(); !encoded) return encoded;
            if (const int code = avcodec_send_frame(w.audio, nullptr); code < 0 && code != AVERROR_EOF) {
                return make_error("the audio encoder could not drain: " + av_text(code));
            }
            if (auto drained = w.drain_audio(); !drained) return drained;
        }
        // Closes the last fragment with the same null-frame flush used at each key frame.
        if (const int code = av_write_frame(w.format, nullptr); code < 0) {
            return make_error("could not close the last segment: " + av_text(code));
        }
        w.cut_segment();
        // Whatever the trailer adds (an index for seekable files) is no segment: drop it.
        const int code = av_write_trailer(w.format);
        avio_flush(w.io);
        w.pending.clear();
        if (code < 0) return make_error("could not end the file: " + av_text(code));
        return ok();
    }();
    if (!finished) {
        fail(finished.error());
        return finished;
    }
    // Only a finish that succeeds in every step reaches Completed.
    status_ = WriterStatus::Completed;
    return ok();
}

// Hands over the collected segments and leaves the list empty, so each segment is returned exactly
// once.
std::vector<std::vector<std::uint8_t>> SegmentWriter::take_segments() { return std::exchange(impl_->segments, {}); }

}  // namespace zolvik::media

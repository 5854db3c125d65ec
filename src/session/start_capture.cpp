/*
 * Starts a screen capture into the shared writer, and works out the display and frame size for it.
 * `start_capture` asks the screen source for its content and picks the monitor under the pointer.
 * It then configures and starts a stream whose frame and stop callbacks go to a `StreamOutput` and
 * a `StreamDelegate`. Next it builds a segment writer and installs it in `shared` under the writer
 * lock. The start time is read once, after the stream has started, and the same instant seeds the
 * handle, the writer state and the `SegmentClock`. A failure after the stream is running stops the
 * stream before the error is returned.
 */
#include "session/start_capture.h"

#include <algorithm>
#include <cmath>

#include "media/segment_writer.h"
#include "runtime/log.h"
#include "session/capture_objects.h"
#include "session/completion_wait.h"
#include "session/segment_clock.h"

namespace zolvik {

namespace {

constexpr const char* kNoContent =
    "The screen could not be read. Allow Zolvik to read the X display, then try again.";
constexpr const char* kNoDisplay = "No display found.";
constexpr const char* kNotStarted = "The screen capture did not start.";
constexpr const char* kEncoderMissing = "The video encoder is not available.";

// Wraps the platform's own error text, for when the source answered but with a failure.
std::string cannot_see_screen(const std::string& reason) {
    return "Zolvik can't see your screen (" + reason +
           "). Allow it to read the X display, then reopen Zolvik.";
}

int even_side(double pixels) {
    const int side = 2 * static_cast<int>(std::round(pixels / 2));
    return side <= 2 ? 2 : side;
}

// Exact match against the table, so 44100 passes and 44000 does not.
bool is_aac_rate(std::uint32_t rate) { return std::find(std::begin(kAacRates), std::end(kAacRates), rate) != std::end(kAacRates); }

// Stops a stream that will not be used, waiting at most the stop bound; the outcome does not matter.
void abandon_stream(platform::CaptureStream& stream, std::chrono::milliseconds limit) {
    wait_for_signal([&](std::function<void()> done) { stream.stop(std::move(done)); }, limit);
}

}  // namespace

// Defined here rather than in the header so that the `unique_ptr` members of forward-declared
// types such as `SegmentClock` are destroyed where those types are complete.
CaptureHandle::CaptureHandle() = default;
CaptureHandle::~CaptureHandle() = default;
CaptureHandle::CaptureHandle(CaptureHandle&&) noexcept = default;
CaptureHandle& CaptureHandle::operator=(CaptureHandle&&) noexcept = default;

std::pair<int, int> capture_frame_size(const platform::Monitor& monitor) {
    // The monitor's frame size times its scale gives the size in pixels.
    const double width = monitor.frame.width * monitor.scale;
    const double height = monitor.frame.height * monitor.scale;
    const double longest = std::max(width, height);
    // k only ever shrinks the frame. A 2560x1440 monitor gets k=0.75 and records at 1920x1080,
    // while a 1280x720 one keeps k=1. A zero-sized monitor skips the division.
    const double k = longest > 0 ? std::min(kMaxFrameSide / longest, 1.0) : 1.0;
    return {even_side(width * k), even_side(height * k)};
}

std::optional<std::size_t> choose_display(const std::vector<platform::Monitor>& monitors,
                                          std::optional<platform::Point> pointer) {
    // No monitors means no display, which `start_capture` turns into the no-display error.
    if (monitors.empty()) return std::nullopt;
    if (pointer) {
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            const auto& f = monitors[i].frame;
            // With overlapping frames, the first monitor in the list that contains the pointer
            // wins.
            if (f.x <= pointer->x && pointer->x < f.x + f.width && f.y <= pointer->y && pointer->y < f.y + f.height) {
                return i;
            }
        }
    }
    // No pointer, or a pointer outside every frame, falls back to the first monitor.
    return 0;
}

Result<CaptureHandle> start_capture(const std::shared_ptr<CaptureShared>& shared, std::optional<std::uint32_t> mic_rate,
                                    platform::ScreenSource& source) {
    const CaptureTimings& timings = shared->timings;
    auto logger = log::target(kCaptureTarget);

    // Bounded by the content wait. An empty optional means no answer in time, which gets a
    // different message from an answer that is an error.
    auto content = wait_for_completion<Result<platform::ShareableContent>>(
        [&](std::function<void(Result<platform::ShareableContent>)> done) { source.shareable_content(std::move(done)); },
        timings.content_wait);
    if (!content) return make_error(kNoContent);
    if (!content->ok()) return make_error(cannot_see_screen(content->error()));
    const auto& monitors = content->value().monitors;

    const auto chosen = choose_display(monitors, source.pointer_location());
    if (!chosen) return make_error(kNoDisplay);
    const platform::Monitor monitor = monitors[*chosen];
    const auto [width, height] = capture_frame_size(monitor);

    platform::StreamConfiguration configuration;
    configuration.monitor_id = monitor.id;
    configuration.width = width;
    configuration.height = height;
    configuration.minimum_frame_interval = kMinimumFrameInterval;
    configuration.shows_cursor = true;

    CaptureHandle handle;
    handle.shared = shared;
    // The output and the delegate are held by the handle and also by the stream callbacks, each of
    // which captures its own pointer.
    handle.output = std::make_shared<StreamOutput>(shared);
    handle.delegate = std::make_shared<StreamDelegate>(shared);
    platform::StreamCallbacks callbacks{[output = handle.output](platform::ScreenFramePtr frame) { output->on_frame(std::move(frame)); },
                                        [delegate = handle.delegate](std::string text) { delegate->did_stop(text); }};
    auto stream = source.make_stream(configuration, std::move(callbacks));
    // Failing to make the stream returns before there is anything to stop.
    if (!stream) return make_error(stream.error());
    handle.stream = std::move(*stream);

    auto started = wait_for_completion<Result<void>>(
        [&](std::function<void(Result<void>)> done) { handle.stream->start(std::move(done)); }, timings.start_wait);
    // No answer within the start wait and an answered failure get different messages.
    if (!started) return make_error(kNotStarted);
    if (!started->ok()) return make_error(cannot_see_screen(started->error()));

    // One reading for both: the writer's clock and the one the audio offsets and frame times are
    // counted from must be the same instant, however long the thread is held up between two readings.
    const auto start_time = std::chrono::steady_clock::now();
    handle.started = start_time;
    // The line's own time stamp is the instant every segment boundary counts from, so how late a
    // segment reaches the uploader can be read from the log.
    logger->debug("[zolvik/capture] segments are cut at whole seconds from now");

    media::SegmentWriterSettings settings;
    settings.width = width;
    settings.height = height;
    bool audio_on = false;
    if (mic_rate) {
        // A rate outside `kAacRates` leaves `audio_rate` unset, so the writer is made video-only.
        if (!is_aac_rate(*mic_rate)) {
            logger->warn("[zolvik/capture] mic at {} Hz is not an AAC rate; the MP4 will have no audio track", *mic_rate);
        } else {
            settings.audio_rate = *mic_rate;
            settings.audio_bit_rate = media::aac_bit_rate(*mic_rate);
        }
    }
    // From here on the stream is running, so each failure stops it, bounded by the stop wait,
    // before returning.
    auto fail_late = [&](std::string text) -> Result<CaptureHandle> {
        abandon_stream(*handle.stream, timings.stop_wait);
        return make_error(std::move(text));
    };
    if (!media::h264_encoder_available()) return fail_late(kEncoderMissing);
    auto writer = media::SegmentWriter::create(settings);
    // If the writer refuses the audio settings, it is retried once without audio. The warning is
    // logged only when that retry succeeds.
    if (!writer.ok() && settings.audio_rate) {
        settings.audio_rate.reset();
        auto video_only = media::SegmentWriter::create(settings);
        if (video_only.ok()) logger->warn("[zolvik/capture] AAC input refused; the MP4 will have no audio track");
        writer = std::move(video_only);
    }
    if (!writer.ok()) return fail_late("The video encoder could not start: " + writer.error());
    // Read back from the writer rather than from the settings, since the retry may have dropped
    // the audio.
    audio_on = (*writer)->has_audio();

    WriterState state;
    state.audio_on = audio_on;
    // 0 when there is no microphone.
    state.audio_rate = mic_rate.value_or(0);
    state.start_time = start_time;
    state.writer = std::move(*writer);
    // The picture on screen when the writer starts opens the recording: a still screen sends no newer one.
    platform::ScreenFramePtr opening;
    {
        std::lock_guard lock(shared->latest_frame_mutex);
        opening = shared->latest_frame;
    }
    {
        std::lock_guard lock(shared->writer_mutex);
        // Any earlier writer state is dropped before the new one is built in place.
        shared->writer.reset();
        shared->writer.emplace(std::move(state));
        // Offset 0 is the start time read just after the stream started.
        if (opening) shared->writer->writer->append_video(opening->view(), 0);
        // Segments already cut are queued while the writer lock is held, and `deliver_segments`
        // then runs after the lock is released.
        queue_segments(*shared, *shared->writer);
    }
    deliver_segments(*shared);
    // The clock is made only after the writer is installed, and counts from the same start time.
    handle.clock = std::make_unique<SegmentClock>(shared, start_time);
    logger->info("[zolvik/capture] capturing display {} at {}x{}", monitor.id, width, height);
    return handle;
}

}  // namespace zolvik

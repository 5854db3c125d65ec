/*
 * Plays a capture system for tests. make_stream hands out Stream objects tied back to the source,
 * and a Stream's start makes its callbacks the source's running stream, which deliver and
 * system_stop then reach. Counters and the configuration list record what the program asked, under
 * the source's mutex, while the answer knobs decide whether each request succeeds, fails or is
 * never answered. The two frame builders make frames that own their pixel bytes, laid out blue,
 * green, red, alpha, for the test to deliver.
 */
#include "support/fake_platform/fake_screen_source.h"

#include "support/test_pattern.h"

namespace zolvik::testing {

namespace {

// Keeps the pixel bytes inside the frame itself, so the pixels pointer stays valid as long as the
// shared frame does.
struct OwnedFrame : platform::ScreenFrame {
    std::vector<std::uint8_t> bytes;
};

}  // namespace

struct FakeScreenSource::Stream : platform::CaptureStream {
    FakeScreenSource* source;
    std::shared_ptr<platform::StreamCallbacks> callbacks;

    void start(std::function<void(Result<void>)> done) override {
        // on_start runs before the lock is taken, so it may itself read or change the source's
        // records without deadlock.
        if (source->on_start) source->on_start();
        {
            std::lock_guard lock(source->mutex);
            ++source->starts;
            // With a Never answer the start is counted but neither marked running nor answered, so
            // the caller's done is never called.
            if (source->start_answer == Answer::Never) return;
            // A start error leaves the stream not running; the error itself is answered after the
            // lock is released.
            if (!source->start_error) source->running_ = callbacks;
        }
        if (source->start_error) return done(make_error(*source->start_error));
        done(ok());
    }
    void stop(std::function<void()> done) override {
        {
            std::lock_guard lock(source->mutex);
            ++source->stops;
            // Clears the running stream only when it is this one, so stopping an older stream
            // leaves a newer started one in place; the clearing happens even when the stop then
            // goes unanswered.
            if (source->running_ == callbacks) source->running_.reset();
            if (source->stop_answer == Answer::Never) return;
        }
        done();
    }
};

void FakeScreenSource::shareable_content(std::function<void(Result<platform::ShareableContent>)> done) {
    if (content_answer == Answer::Never) return;
    if (content_error) return done(make_error(*content_error));
    done(platform::ShareableContent{monitors});
}

std::optional<platform::Point> FakeScreenSource::pointer_location() { return pointer; }

Result<std::unique_ptr<platform::CaptureStream>> FakeScreenSource::make_stream(
    const platform::StreamConfiguration& configuration, platform::StreamCallbacks callbacks) {
    std::lock_guard lock(mutex);
    // The configuration is recorded even when the make then fails.
    configurations.push_back(configuration);
    if (make_stream_error) return make_error(*make_stream_error);
    auto stream = std::make_unique<Stream>();
    stream->source = this;
    stream->callbacks = std::make_shared<platform::StreamCallbacks>(std::move(callbacks));
    return std::unique_ptr<platform::CaptureStream>(std::move(stream));
}

bool FakeScreenSource::deliver(platform::ScreenFramePtr frame) {
    std::shared_ptr<platform::StreamCallbacks> running;
    {
        std::lock_guard lock(mutex);
        // The callbacks are copied out under the lock and called outside it; the shared copy keeps
        // them alive if a stop clears running_ meanwhile.
        running = running_;
    }
    if (!running) return false;
    running->on_frame(std::move(frame));
    return true;
}

bool FakeScreenSource::system_stop(const std::string& description) {
    std::shared_ptr<platform::StreamCallbacks> running;
    {
        std::lock_guard lock(mutex);
        // Taking the stream out means only the first system stop reports it; a second call answers
        // false.
        running = std::exchange(running_, nullptr);
    }
    if (!running) return false;
    running->on_stopped(description);
    return true;
}

platform::ScreenFramePtr solid_frame(int width, int height, std::uint8_t blue, std::uint8_t green, std::uint8_t red,
                                     std::chrono::steady_clock::time_point at, int stride) {
    auto frame = std::make_shared<OwnedFrame>();
    frame->width = width;
    frame->height = height;
    // The default stride is four bytes a pixel: width 3 gives stride 12 and 12 × height bytes; a
    // wider stride leaves its padding bytes at zero.
    frame->stride = stride > 0 ? stride : width * 4;
    frame->bytes.assign(static_cast<std::size_t>(frame->stride) * height, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* pixel = frame->bytes.data() + static_cast<std::size_t>(y) * frame->stride + x * 4;
            pixel[0] = blue;
            pixel[1] = green;
            pixel[2] = red;
            pixel[3] = 255;
        }
    }
    // A zero width or height leaves no bytes, and the frame then carries a null pixel pointer.
    frame->pixels = frame->bytes.empty() ? nullptr : frame->bytes.data();
    frame->captured_at = at;
    return frame;
}

platform::ScreenFramePtr pattern_frame(int width, int height, int index, std::chrono::steady_clock::time_point at) {
    test::TestPattern pattern(width, height);
    pattern.draw(index);
    auto frame = std::make_shared<OwnedFrame>();
    // The frame takes over the pattern's buffer, which is read as four bytes a pixel with no row
    // padding.
    frame->bytes = std::move(pattern.pixels());
    frame->width = width;
    frame->height = height;
    frame->stride = width * 4;
    frame->pixels = frame->bytes.data();
    frame->captured_at = at;
    return frame;
}

}  // namespace zolvik::testing

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen_source.h"

namespace zolvik::testing {

//! A screen source the test plays: it answers (or withholds) the content and the stream's start and
//! stop as told, records what was asked, and delivers the frames the test hands it on the test's thread.
class FakeScreenSource : public platform::ScreenSource {
public:
    enum class Answer { Now, Never };

    void shareable_content(std::function<void(Result<platform::ShareableContent>)> done) override;
    std::optional<platform::Point> pointer_location() override;
    Result<std::unique_ptr<platform::CaptureStream>> make_stream(const platform::StreamConfiguration& configuration,
                                                                 platform::StreamCallbacks callbacks) override;

    //! Plays a frame through the running stream; false when no stream is started.
    bool deliver(platform::ScreenFramePtr frame);
    //! The system ends the capture.
    bool system_stop(const std::string& description);

    // What the fake answers.
    std::vector<platform::Monitor> monitors{{1, "main", {0, 0, 1920, 1080}, 1.0}};
    std::optional<platform::Point> pointer = platform::Point{100, 100};
    Answer content_answer = Answer::Now;
    std::optional<std::string> content_error;
    std::optional<std::string> make_stream_error;
    Answer start_answer = Answer::Now;
    std::optional<std::string> start_error;
    Answer stop_answer = Answer::Now;
    //! Runs on the starting thread before a stream's start is answered, while the start waits for it.
    std::function<void()> on_start;

    // What was asked.
    std::mutex mutex;
    std::vector<platform::StreamConfiguration> configurations;
    int starts = 0;
    int stops = 0;

private:
    struct Stream;
    std::shared_ptr<platform::StreamCallbacks> running_;
};

//! A frame of `width` x `height` whose every pixel has the given blue, green and red, taken at `at`.
platform::ScreenFramePtr solid_frame(int width, int height, std::uint8_t blue, std::uint8_t green, std::uint8_t red,
                                     std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now(),
                                     int stride = 0);

//! A frame of the moving test pattern (index picks the picture), taken at `at`.
platform::ScreenFramePtr pattern_frame(int width, int height, int index,
                                       std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());

}  // namespace zolvik::testing

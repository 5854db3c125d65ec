#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "runtime/result.h"

namespace zolvik::test {

//! Draws on an X display's root window from a thread of its own, so a capture has something to see:
//! the whole screen replaced by a moving pattern (a busy screen), or only a small box changing (a
//! blinking caret or a clock), at a given rate.
class ScreenPainter {
public:
    enum class Mode { WholeScreen, SmallBox };
    static Result<std::unique_ptr<ScreenPainter>> start(const std::string& display, Mode mode, int frames_per_second);
    ~ScreenPainter();
    void stop();
    //! Pictures drawn so far.
    int drawn() const { return drawn_.load(); }

    //! Fills the whole root window with one colour and waits until the server has done it.
    static Result<void> fill(const std::string& display, unsigned long rgb);
    //! Fills one rectangle of the root window (x, y, width, height) with one colour, likewise.
    static Result<void> fill(const std::string& display, unsigned long rgb, int x, int y, int width, int height);

private:
    ScreenPainter() = default;
    std::atomic<bool> stopping_{false};
    std::atomic<int> drawn_{0};
    std::thread thread_;
};

}  // namespace zolvik::test

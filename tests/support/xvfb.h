#pragma once

#include <sys/types.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "runtime/result.h"

namespace zolvik::test {

//! A private X server for desktop tests: Xvfb on a display number it picks itself (free on a shared
//! machine), stopped when the object goes.
class Xvfb {
public:
    //! Starts `Xvfb -screen 0 WxHx24 -nolisten tcp` and waits (at most 10 s) until it accepts clients.
    static Result<std::unique_ptr<Xvfb>> start(int width = 1920, int height = 1080);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    //! ":N"
    const std::string& display() const { return display_; }
    //! Ends the server now (a lost display for its clients).
    void kill();
    //! Freezes the server (SIGSTOP): its clients' requests go unanswered until `resume`.
    void pause();
    void resume();

private:
    Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
    pid_t pid_;
    std::string display_;
};

//! Freezes a server for as long as it lives, or until `thaw`; a safety waker resumes it after `limit`, so
//! a test whose code under test waits for the server still ends when that code is wrong.
class FrozenXvfb {
public:
    explicit FrozenXvfb(Xvfb& server, std::chrono::milliseconds limit = std::chrono::seconds(4));
    ~FrozenXvfb() { thaw(); }
    FrozenXvfb(const FrozenXvfb&) = delete;
    FrozenXvfb& operator=(const FrozenXvfb&) = delete;

    void thaw();

private:
    std::promise<void> thawed_;
    std::thread waker_;
};

//! Runs a shell command with DISPLAY set; answers its exit status.
int run_with_display(const std::string& display, const std::string& command);

}  // namespace zolvik::test

#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/result.h"
#include "support/test_app.h"

namespace zolvik::testing {

//! A private PulseAudio server for one test process: its own runtime and home folders, a socket that
//! needs no cookie, and no configuration of the machine's. The daemon is killed and its folders removed
//! with the object.
class HeadlessPulse {
public:
    HeadlessPulse() = default;
    ~HeadlessPulse();
    HeadlessPulse(const HeadlessPulse&) = delete;
    HeadlessPulse& operator=(const HeadlessPulse&) = delete;

    //! Starts the daemon with the given "module args" lines loaded at start-up and waits until it
    //! answers. Points this process's PulseAudio clients at it (PULSE_SERVER).
    Result<void> start(const std::vector<std::string>& modules);

    //! Runs pactl against this server; the output, or the failure with pactl's output.
    Result<std::string> pactl(const std::string& arguments) const;

    const std::string& server() const { return server_; }
    //! A folder of the server's own, for FIFOs and the like.
    std::filesystem::path folder() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string server_;
    pid_t pid_ = -1;
};

//! Writes a sine tone into a FIFO in real time (interleaved 32-bit float, every channel the same), as a
//! microphone would deliver it to a pipe source. A full or readerless FIFO only drops audio.
class ToneFeeder {
public:
    ToneFeeder(std::filesystem::path fifo, double frequency, std::uint32_t rate, std::uint16_t channels);
    ~ToneFeeder();
    ToneFeeder(const ToneFeeder&) = delete;
    ToneFeeder& operator=(const ToneFeeder&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace zolvik::testing

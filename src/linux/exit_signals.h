#pragma once

#include <vector>

namespace zolvik::platform {

class Shell;

//! Turns SIGTERM, SIGHUP and SIGINT (what a logout, a shutdown or Control-C sends) into exit requests
//! with code 0 on the main loop, so they pass the program's exit rules: a recording is finished before
//! the program ends, and a second signal while that runs ends it at once. Build it on the main thread
//! before the loop runs; the signals get their default action back when it goes.
class ExitSignals {
public:
    explicit ExitSignals(Shell& shell);
    ~ExitSignals();
    ExitSignals(const ExitSignals&) = delete;
    ExitSignals& operator=(const ExitSignals&) = delete;

private:
    std::vector<unsigned> sources_;
};

}  // namespace zolvik::platform

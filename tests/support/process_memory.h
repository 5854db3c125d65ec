#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace zolvik::test {

//! The resident memory of a process in kB (VmRSS); nothing once it is gone.
inline std::optional<long> resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return std::nullopt;
}

//! The resident memory once it stops moving: a program's pools go quiet some moments after its last work.
inline std::optional<long> settled_resident_kb(pid_t pid) {
    using namespace std::chrono_literals;
    auto last = resident_kb(pid);
    for (int i = 0; i < 20 && last; ++i) {
        std::this_thread::sleep_for(500ms);
        auto now = resident_kb(pid);
        if (!now) return std::nullopt;
        const bool still = std::abs(*now - *last) < 512;
        last = now;
        if (still) break;
    }
    return last;
}

}  // namespace zolvik::test

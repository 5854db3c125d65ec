#pragma once

#include <chrono>

namespace zolvik::runtime {

//! Whether the process is leaving: raised once by the pools' exit hook, before the pools are joined,
//! and never lowered. Every wait on the blocking pool that can last (the sign-in's loopback listener, a
//! curl transfer, an update download) watches it and gives up, so an exit never waits for a browser,
//! a server or a long time-out. A recording's own finish runs before the exit and is not affected.
bool leaving();

//! Raises it and wakes every `pause_unless_leaving`.
void start_leaving();

//! Sleeps for `duration`, cut short when the process starts leaving; true when it is leaving.
bool pause_unless_leaving(std::chrono::milliseconds duration);

}  // namespace zolvik::runtime

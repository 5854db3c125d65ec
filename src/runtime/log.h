#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace zolvik::log {

//! Sets up the process-wide logging from ZOLVIK_LOG (filter: "info" by default, or "level",
//! "target=level" pairs separated by commas) and ZOLVIK_LOG_STYLE ("auto", "always", "never").
//! Safe to call more than once; later calls re-read the environment.
void init_from_env();

//! Applies a filter text as ZOLVIK_LOG would (used by tests).
void set_filter(std::string_view filter);

//! The logger of one target, for example "zolvik_desktop_lib::session". Created on first use; every
//! logger writes "[UTC time LEVEL target] message" to standard error (or to the test sink).
std::shared_ptr<spdlog::logger> target(std::string_view name);

//! Sends every line to a sink of the caller's choice as well (tests read log lines through it).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace zolvik::log

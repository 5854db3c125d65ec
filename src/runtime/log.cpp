/*
 * Keeps one process-wide set of spdlog loggers, one per target name, all writing through a shared
 * distributing sink, with levels chosen by a comma-separated filter. Every public entry except
 * `remove_sink` takes the registry mutex and first makes sure the standard-error sink exists and
 * the environment filter is applied, so whichever call comes first sets logging up. A filter
 * change re-levels every logger already made, and loggers made later take their level from the
 * same rules.
 */
#include "runtime/log.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace zolvik::log {
namespace {

struct Registry {
    std::mutex mutex;
    // The transparent comparator lets `target` look a name up by string_view without building a
    // string.
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    // Kept so that `init_from_env` can take the old standard-error sink out before adding a new
    // one.
    std::shared_ptr<spdlog::sinks::sink> stderr_sink;
    spdlog::level::level_enum default_level = spdlog::level::info;
    // Target prefixes with their levels, in filter order; `level_for` picks among them.
    std::vector<std::pair<std::string, spdlog::level::level_enum>> rules;
    bool initialised = false;
};

Registry& registry() {
    // Never destroyed: pool threads may still log while the process runs its exit handlers.
    static Registry& instance = *new Registry;
    return instance;
}

// Only spaces and tabs count; an all-blank part comes back empty and the caller skips it.
std::string trim(std::string_view text) {
    auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t");
    return std::string(text.substr(begin, end - begin + 1));
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    std::string lower(text);
    // Case is ignored, so "DEBUG" and "Debug" both give debug; an unknown word gives nothing.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "trace") return spdlog::level::trace;
    if (lower == "debug") return spdlog::level::debug;
    if (lower == "info") return spdlog::level::info;
    if (lower == "warn" || lower == "warning") return spdlog::level::warn;
    if (lower == "error") return spdlog::level::err;
    if (lower == "off") return spdlog::level::off;
    return std::nullopt;
}

// The most specific rule wins: a rule names a target or a prefix of one at a "::" boundary.
spdlog::level::level_enum level_for(const Registry& reg, std::string_view name) {
    auto best = reg.default_level;
    std::size_t best_length = 0;
    for (const auto& [prefix, level] : reg.rules) {
        bool matches = name == prefix ||
                       (name.size() > prefix.size() && name.starts_with(prefix) &&
                        name.substr(prefix.size()).starts_with("::"));
        // With ">=" a later rule with the same prefix replaces an earlier one. With rules
        // "a=debug" and "a::b=warn", "a::b::c" gets warn, while "a::bc" gets debug because "a::b"
        // is not followed by "::" there.
        if (matches && prefix.size() >= best_length) {
            best = level;
            best_length = prefix.size();
        }
    }
    return best;
}

void apply_filter_locked(Registry& reg, std::string_view filter) {
    reg.default_level = spdlog::level::info;
    reg.rules.clear();
    std::size_t start = 0;
    // "<=" makes an empty filter still pass through once, as one empty part, which leaves the
    // default at info.
    while (start <= filter.size()) {
        auto comma = filter.find(',', start);
        auto part = trim(filter.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!part.empty()) {
            auto equals = part.find('=');
            if (equals == std::string::npos) {
                // A bare level sets the default; a part whose level is not recognised is dropped
                // without a word.
                if (auto level = parse_level(part)) reg.default_level = *level;
            } else if (auto level = parse_level(trim(std::string_view(part).substr(equals + 1)))) {
                reg.rules.emplace_back(trim(std::string_view(part).substr(0, equals)), *level);
            }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Loggers already handed out keep their objects, so they are re-levelled here.
    for (auto& [name, logger] : reg.loggers) logger->set_level(level_for(reg, name));
}

void ensure_stderr_sink_locked(Registry& reg) {
    if (reg.initialised) return;
    reg.initialised = true;
    const char* style = std::getenv("ZOLVIK_LOG_STYLE");
    // Any value other than "always" or "never", or none at all, keeps automatic colour.
    auto mode = spdlog::color_mode::automatic;
    if (style && std::string_view(style) == "always") mode = spdlog::color_mode::always;
    if (style && std::string_view(style) == "never") mode = spdlog::color_mode::never;
    reg.stderr_sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode);
    // Added before the formatter is set: setting it on the distributing sink reaches only the
    // sinks it holds then, which is why `add_sink` gives later sinks their own.
    reg.sinks->add_sink(reg.stderr_sink);
    // Bracketed UTC time, level and target, then the message.
    reg.sinks->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %n] %v", spdlog::pattern_time_type::utc));
    const char* filter = std::getenv("ZOLVIK_LOG");
    apply_filter_locked(reg, filter ? filter : "info");
}

}  // namespace

void init_from_env() {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (reg.initialised) {
        // Clearing the flag and dropping the old sink lets the next step re-read both variables
        // and leave exactly one standard-error sink.
        reg.initialised = false;
        reg.sinks->remove_sink(reg.stderr_sink);
    }
    ensure_stderr_sink_locked(reg);
}

void set_filter(std::string_view filter) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    // Initialising first means a later lazy set-up cannot overwrite this filter with ZOLVIK_LOG.
    ensure_stderr_sink_locked(reg);
    apply_filter_locked(reg, filter);
}

std::shared_ptr<spdlog::logger> target(std::string_view name) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    ensure_stderr_sink_locked(reg);
    if (auto found = reg.loggers.find(name); found != reg.loggers.end()) return found->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(name), reg.sinks);
    logger->set_level(level_for(reg, name));
    // Flushing from the lowest level up writes every line out at once.
    logger->flush_on(spdlog::level::trace);
    reg.loggers.emplace(std::string(name), logger);
    return logger;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    ensure_stderr_sink_locked(reg);
    // Caller sinks get lines without the timestamp.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%l %n] %v"));
    reg.sinks->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    // No registry lock here: the multi-threaded distributing sink guards its own list.
    registry().sinks->remove_sink(sink);
}

}  // namespace zolvik::log

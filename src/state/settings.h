#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "state/app.h"

namespace zolvik {

//! The choices that survive a restart, in the key order of "settings.json".
struct Settings {
    std::optional<std::string> server;
    std::optional<std::string> mic;
    bool onboarded = false;
    bool screen_requested = false;
    bool hotkey_off = false;
    bool operator==(const Settings&) const = default;
};

std::optional<std::filesystem::path> settings_path(const App& app);

//! Never fails: anything wrong with the file gives the defaults for every field.
Settings load_settings(const App& app);
//! Never reports failure. Replaces the file in one step (a temporary file, flushed and renamed), so a
//! failed save keeps the previous settings. Pretty-printed, with no newline after the closing brace.
void save_settings(const App& app, const Settings& settings);

//! The parsing and writing rules on their own, for the file's text.
Settings parse_settings(std::string_view text);
std::string format_settings(const Settings& settings);

}  // namespace zolvik

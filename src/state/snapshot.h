#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zolvik {

enum class Phase : std::uint8_t { Idle = 0, Asking = 1, Countdown = 2, Starting = 3, Recording = 4, Finishing = 5, Failed = 6 };

//! The byte the snapshot and the phase log lines carry.
constexpr std::uint8_t phase_byte(Phase phase) { return static_cast<std::uint8_t>(phase); }

//! The phase's text for the pages; any byte outside 0..6 is "failed".
const char* phase_name(std::uint8_t phase);
//! Countdown, starting, recording and finishing.
bool phase_is_busy(std::uint8_t phase);

enum class MicPermission : std::uint8_t { Granted = 0, Denied = 1, Undetermined = 2 };

struct LiveNote {
    std::string id;
    std::string title;
    bool operator==(const LiveNote&) const = default;
};

struct MicInfo {
    std::string name;
    bool is_default = false;
    bool operator==(const MicInfo&) const = default;
};

struct AccountInfo {
    std::string email;
    std::optional<std::string> name;
    bool operator==(const AccountInfo&) const = default;
};

struct RequestPrompt {
    std::string id;
    std::string brief;
    bool operator==(const RequestPrompt&) const = default;
};

struct HotkeyState {
    bool enabled = false;
    std::string label = "\u2325\u21e7R";
    std::optional<std::string> error;
    bool operator==(const HotkeyState&) const = default;
};

inline constexpr std::uint64_t kDefaultCapMs = 600000;

//! What the pages see. Field order is the order of the JSON object written to them.
struct Snapshot {
    std::uint8_t phase = 0;
    std::optional<std::uint8_t> countdown;
    std::optional<std::uint64_t> started_at;
    std::uint64_t cap_ms = kDefaultCapMs;
    std::optional<std::string> zolvik_id;
    std::optional<std::string> url;
    bool copied = false;
    std::vector<LiveNote> live_notes;
    std::optional<std::string> error;
    std::optional<AccountInfo> account;
    //! 0 false, 1 true, 2 null (not yet checked).
    std::uint8_t accounts_enabled = 2;
    bool signing_in = false;
    std::string server;
    std::vector<MicInfo> mics;
    std::optional<std::string> mic;
    bool screen_permission = false;
    //! 0 "granted", 1 "denied", 2 "undetermined"; any other value is written as "undetermined".
    std::uint8_t mic_permission = 2;
    bool screen_requested = false;
    bool relaunch_due = false;
    bool open_at_login = false;
    std::optional<RequestPrompt> request;
    std::optional<std::string> notice;
    HotkeyState hotkey;
    std::optional<std::string> update_version;

    //! Clears the recording fields together, as a new countdown or a new prompt does; capMs stays.
    void reset_recording_fields();
};

//! The 24-key compact JSON object.
std::string serialize_snapshot(const Snapshot& snapshot);

}  // namespace zolvik

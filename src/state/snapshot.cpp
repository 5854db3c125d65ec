/*
 * Names phases and serializes the snapshot into the compact JSON the pages receive. Phase bytes
 * map to fixed names, and any byte outside 0 to 5 reads as failed. Empty optional fields are
 * written as null rather than left out. Keys appear in the order they are written, because
 * OrderedJson keeps insertion order.
 */
#include "state/snapshot.h"

#include "runtime/json.h"

namespace zolvik {

const char* phase_name(std::uint8_t phase) {
    switch (phase) {
        case 0: return "idle";
        case 1: return "asking";
        case 2: return "countdown";
        case 3: return "starting";
        case 4: return "recording";
        case 5: return "finishing";
        // Bytes 6 and 255 alike read as "failed".
        default: return "failed";
    }
}

// Bytes 2 to 5 are busy; 0, 1 and anything above 5 are not, so 2 gives true and 6 false.
bool phase_is_busy(std::uint8_t phase) { return phase >= 2 && phase <= 5; }

// Clears only what belongs to one recording; cap_ms, account, server, mics and permissions are
// kept.
void Snapshot::reset_recording_fields() {
    countdown.reset();
    started_at.reset();
    zolvik_id.reset();
    url.reset();
    copied = false;
    live_notes.clear();
    error.reset();
    request.reset();
}

namespace {

template <class T>
OrderedJson optional_value(const std::optional<T>& value) {
    // An empty optional becomes null, so the key is still written.
    if (!value) return nullptr;
    return OrderedJson(*value);
}

const char* mic_permission_name(std::uint8_t value) {
    // Only 0 and 1 have names; any other byte reads as "undetermined".
    switch (value) {
        case 0: return "granted";
        case 1: return "denied";
        default: return "undetermined";
    }
}

}  // namespace

std::string serialize_snapshot(const Snapshot& s) {
    OrderedJson out = OrderedJson::object();
    out["phase"] = phase_name(s.phase);
    out["countdown"] = s.countdown ? OrderedJson(static_cast<unsigned>(*s.countdown)) : OrderedJson(nullptr);
    out["startedAt"] = optional_value(s.started_at);
    out["capMs"] = s.cap_ms;
    out["zolvikId"] = optional_value(s.zolvik_id);
    out["url"] = optional_value(s.url);
    out["copied"] = s.copied;
    auto notes = OrderedJson::array();
    for (const auto& note : s.live_notes) notes.push_back(OrderedJson{{"id", note.id}, {"title", note.title}});
    out["liveNotes"] = std::move(notes);
    out["error"] = optional_value(s.error);
    if (s.account) {
        out["account"] = OrderedJson{{"email", s.account->email}, {"name", optional_value(s.account->name)}};
    } else {
        out["account"] = nullptr;
    }
    // This is three-way: 0 is false, 1 is true, and any other value is null.
    out["accountsEnabled"] =
        s.accounts_enabled == 0 ? OrderedJson(false) : s.accounts_enabled == 1 ? OrderedJson(true) : OrderedJson(nullptr);
    out["signingIn"] = s.signing_in;
    out["server"] = s.server;
    auto mics = OrderedJson::array();
    for (const auto& mic : s.mics) mics.push_back(OrderedJson{{"name", mic.name}, {"isDefault", mic.is_default}});
    out["mics"] = std::move(mics);
    out["mic"] = optional_value(s.mic);
    out["screenPermission"] = s.screen_permission;
    out["micPermission"] = mic_permission_name(s.mic_permission);
    out["screenRequested"] = s.screen_requested;
    out["relaunchDue"] = s.relaunch_due;
    out["openAtLogin"] = s.open_at_login;
    if (s.request) {
        out["request"] = OrderedJson{{"id", s.request->id}, {"brief", s.request->brief}};
    } else {
        out["request"] = nullptr;
    }
    out["notice"] = optional_value(s.notice);
    out["hotkey"] = OrderedJson{{"enabled", s.hotkey.enabled}, {"label", s.hotkey.label}, {"error", optional_value(s.hotkey.error)}};
    // The value is an object holding the version, or null when no update version is set.
    out["update"] = s.update_version ? OrderedJson{{"version", *s.update_version}} : OrderedJson(nullptr);
    return to_compact(out);
}

}  // namespace zolvik

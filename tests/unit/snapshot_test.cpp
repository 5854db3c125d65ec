/*
 * Pins the JSON written by serialize_snapshot: 24 camelCase keys in a fixed order, null for each
 * unset optional, and the byte-coded phase, microphone permission and accounts flag written as
 * names, booleans or null. It also checks which phase bytes phase_is_busy counts as busy.
 */
#include <gtest/gtest.h>

#include "state/snapshot.h"

namespace zolvik {
namespace {

TEST(Snapshot, StartsWithTheTwentyFourKeysInOrder) {
    Snapshot s;
    s.server = "https://zolvik.example";
    // The defaults written: capMs 600000, micPermission "undetermined", accountsEnabled null, and
    // a disabled hotkey that still carries its label.
    EXPECT_EQ(serialize_snapshot(s),
              R"({"phase":"idle","countdown":null,"startedAt":null,"capMs":600000,"zolvikId":null,"url":null,)"
              R"("copied":false,"liveNotes":[],"error":null,"account":null,"accountsEnabled":null,"signingIn":false,)"
              R"("server":"https://zolvik.example","mics":[],"mic":null,"screenPermission":false,)"
              R"("micPermission":"undetermined","screenRequested":false,"relaunchDue":false,"openAtLogin":false,)"
              R"("request":null,"notice":null,"hotkey":{"enabled":false,"label":"⌥⇧R","error":null},"update":null})");
}

TEST(Snapshot, WritesEveryFieldWhenSet) {
    Snapshot s;
    // Byte 4 is written as "recording".
    s.phase = 4;
    s.countdown = 3;
    s.started_at = 1765700000000;
    s.cap_ms = 120000;
    s.zolvik_id = "abcDEF123_-x";
    s.url = "https://z.example/r/abcDEF123_-x";
    s.copied = true;
    s.live_notes = {{"c1", "Fix the login"}};
    s.error = "Oops.";
    // The second field is the name, unset here and written as null.
    s.account = AccountInfo{"a@b.c", std::nullopt};
    s.accounts_enabled = 1;
    s.signing_in = true;
    s.server = "http://127.0.0.1:9";
    s.mics = {{"Mic A", true}, {"Mic B", false}};
    s.mic = "Mic B";
    s.screen_permission = true;
    s.mic_permission = 0;
    s.screen_requested = true;
    s.relaunch_due = true;
    s.open_at_login = true;
    s.request = RequestPrompt{"req_12345678", "Please show the bug"};
    s.notice = "Saved.";
    // Enabled flag, label and error, in that order.
    s.hotkey = HotkeyState{true, "⌥⇧R", "taken"};
    // A set version is wrapped in an object: {"version": …}.
    s.update_version = "1.2.0";
    EXPECT_EQ(serialize_snapshot(s),
              R"({"phase":"recording","countdown":3,"startedAt":1765700000000,"capMs":120000,)"
              R"("zolvikId":"abcDEF123_-x","url":"https://z.example/r/abcDEF123_-x","copied":true,)"
              R"("liveNotes":[{"id":"c1","title":"Fix the login"}],"error":"Oops.",)"
              R"("account":{"email":"a@b.c","name":null},"accountsEnabled":true,"signingIn":true,)"
              R"("server":"http://127.0.0.1:9","mics":[{"name":"Mic A","isDefault":true},{"name":"Mic B","isDefault":false}],)"
              R"("mic":"Mic B","screenPermission":true,"micPermission":"granted","screenRequested":true,)"
              R"("relaunchDue":true,"openAtLogin":true,"request":{"id":"req_12345678","brief":"Please show the bug"},)"
              R"("notice":"Saved.","hotkey":{"enabled":true,"label":"⌥⇧R","error":"taken"},"update":{"version":"1.2.0"}})");
}

TEST(Snapshot, EncodesOutOfRangeBytes) {
    struct Case {
        std::uint8_t phase;
        std::uint8_t mic_permission;
        std::uint8_t accounts_enabled;
        const char* expected_phase;
        const char* expected_mic;
        const char* expected_accounts;
    };
    // Phases 0, 1 and 5 name themselves, and bytes from 6 up, 9 included, are "failed"; microphone
    // permission 0 is granted, 1 denied and anything from 2 up undetermined; the accounts flag is
    // false, true, or null from 2.
    const Case cases[] = {
        {0, 0, 0, R"("phase":"idle")", R"("micPermission":"granted")", R"("accountsEnabled":false)"},
        {1, 1, 1, R"("phase":"asking")", R"("micPermission":"denied")", R"("accountsEnabled":true)"},
        {5, 2, 2, R"("phase":"finishing")", R"("micPermission":"undetermined")", R"("accountsEnabled":null)"},
        {6, 7, 2, R"("phase":"failed")", R"("micPermission":"undetermined")", R"("accountsEnabled":null)"},
        {9, 200, 2, R"("phase":"failed")", R"("micPermission":"undetermined")", R"("accountsEnabled":null)"},
    };
    for (const auto& c : cases) {
        Snapshot s;
        s.phase = c.phase;
        s.mic_permission = c.mic_permission;
        s.accounts_enabled = c.accounts_enabled;
        auto text = serialize_snapshot(s);
        EXPECT_NE(text.find(c.expected_phase), std::string::npos) << text;
        EXPECT_NE(text.find(c.expected_mic), std::string::npos) << text;
        EXPECT_NE(text.find(c.expected_accounts), std::string::npos) << text;
    }
}

TEST(Snapshot, BusyPhasesAreCountdownToFinishing) {
    // Busy means exactly the bytes 2 to 5: countdown through finishing.
    for (int phase = 0; phase < 10; ++phase) EXPECT_EQ(phase_is_busy(phase), phase >= 2 && phase <= 5) << phase;
}

}  // namespace
}  // namespace zolvik

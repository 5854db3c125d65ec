// The program's side of the contract the pages are checked against too (web/src/shared/contract.json):
// the command table the dispatcher reads arguments with, the snapshot and the events' payloads.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "app/app_config.h"
#include "app/commands.h"
#include "platform/motion_scene.h"
#include "platform/page_menu.h"
#include "session/audio_level.h"
#include "state/page_events.h"
#include "state/snapshot.h"
#include "support/page_contract.h"

namespace zolvik {
namespace {

using test::contract_problems;
using test::page_contract;

// The strings are the contract's names for argument kinds. "?" is returned for a value outside the
// enumerators; it matches no stated kind, so such an argument fails the comparison below.
std::string_view contract_kind(ArgKind kind) {
    switch (kind) {
        case ArgKind::Bool: return "boolean";
        case ArgKind::Text: return "text";
        case ArgKind::OptionalText: return "text?";
        case ArgKind::Number: return "number";
        case ArgKind::Unsigned: return "unsigned";
        case ArgKind::Any: return "any";
    }
    return "?";
}

// The snapshot is serialized as the page would receive it, parsed again and checked against the
// contract's "snapshot" section. An empty list means it conforms.
std::vector<std::string> snapshot_problems(const Snapshot& snapshot) {
    return contract_problems(page_contract()["snapshot"], OrderedJson::parse(serialize_snapshot(snapshot)), "snapshot");
}

// The check runs both ways: every served command must be stated with the same arguments and kinds,
// and every stated command must be served.
TEST(PageContract, CommandTableDeclaresTheStatedCommandsAndArguments) {
    const auto& stated = page_contract()["commands"];
    std::set<std::string> served;
    for (const auto& spec : command_table()) {
        const std::string name(spec.name);
        served.insert(name);
        ASSERT_TRUE(stated.contains(name)) << "the program serves " << name << ", which the contract does not state";
        // The declared map is built in command-table order, one entry of name to contract kind per
        // argument, and is compared whole with the stated one.
        OrderedJson declared = OrderedJson::object();
        for (const auto& arg : spec.args) declared[std::string(arg.name)] = contract_kind(arg.kind);
        EXPECT_EQ(declared, stated[name]) << name;
    }
    for (const auto& [name, args] : stated.items())
        EXPECT_TRUE(served.contains(name)) << "the contract states " << name << ", which the program does not serve";
}

// Both a snapshot with only the server set and one with every optional field filled must conform.
// So the contract has to allow each field both absent and present.
TEST(PageContract, SnapshotWritesTheStatedFields) {
    Snapshot start;
    start.server = "https://z.example";
    EXPECT_EQ(snapshot_problems(start), std::vector<std::string>{});

    Snapshot full = start;
    full.phase = phase_byte(Phase::Recording);
    full.countdown = 3;
    full.started_at = 1765700000000;
    full.zolvik_id = "abcDEF123_-x";
    full.url = "https://z.example/r/abcDEF123_-x";
    full.copied = true;
    full.live_notes = {{"c1", "Fix the login"}};
    full.error = "Oops.";
    full.account = AccountInfo{"a@b.c", "Ada"};
    full.accounts_enabled = 1;
    full.mics = {{"Mic A", true}, {"Mic B", false}};
    full.mic = "Mic B";
    full.request = RequestPrompt{"req_1", "Show the bug"};
    full.notice = "Saved";
    full.hotkey = {true, "Alt+Shift+R", "taken"};
    full.update_version = "0.2.0";
    EXPECT_EQ(snapshot_problems(full), std::vector<std::string>{});

    // Every byte the record may hold comes out as one of the stated texts, or null where stated.
    for (std::uint8_t byte = 0; byte <= 7; ++byte) {
        Snapshot s = start;
        s.phase = byte;
        s.mic_permission = byte;
        s.accounts_enabled = byte;
        EXPECT_EQ(snapshot_problems(s), std::vector<std::string>{}) << int(byte);
    }
}

TEST(PageContract, EventsCarryTheStatedPayloads) {
    Snapshot start;
    start.server = "https://z.example";
    // A NaN level is included because JSON has no NaN, so level_payload must still write something
    // the contract accepts for it.
    const std::pair<std::string_view, std::string> sent[] = {
        {page_event::kState, serialize_snapshot(start)},
        {page_event::kLevel, level_payload(0.5f)},
        {page_event::kLevel, level_payload(std::numeric_limits<float>::quiet_NaN())},
        {page_event::kGrid, grid_payload(200, "AAEC")},
        {page_event::kTranscript, transcript_payload(4000, "So here is")},
        {page_event::kPartial, partial_payload("the bug")},
        {page_event::kDetectorFlush, detector_flush_payload(400)},
    };
    const auto& stated = page_contract()["events"];
    std::set<std::string> names;
    for (const auto& [event, payload] : sent) {
        const std::string name(event);
        names.insert(name);
        ASSERT_TRUE(stated.contains(name)) << "the program sends " << name << ", which the contract does not state";
        EXPECT_EQ(contract_problems(stated[name], OrderedJson::parse(payload), name), std::vector<std::string>{}) << payload;
    }
    // Every event the contract states must appear in the sent list above, so a new event needs a
    // sample payload here.
    for (const auto& [name, payload] : stated.items())
        EXPECT_TRUE(names.contains(name)) << "the contract states " << name << ", which the program does not send";
}

TEST(PageContract, ShellServicesAreTheGrantedOnesAndReadTheStatedArguments) {
    const auto& stated = page_contract()["shell"];
    std::set<std::string> granted;
    for (const auto& [service, label] : shell_command_grants()) granted.insert(std::string(service));
    std::set<std::string> named;
    for (const auto& [service, args] : stated.items()) named.insert(service);
    // The granted shell services and those the contract describes must be the same set, with none
    // extra on either side.
    EXPECT_EQ(granted, named);

    // A call written with the stated argument names is read; with a required one renamed it is refused.
    struct Case {
        const char* service;
        const char* required;
        std::function<bool(const Json&)> reads;
    } cases[] = {
        {"shell:menu_popup", "items", [](const Json& args) { return platform::menu_from_page(args).ok(); }},
        {"shell:draw_motion", "shapes",
         [](const Json& args) { return platform::motion_from_page(args, std::chrono::steady_clock::now()).ok(); }},
    };
    // Each argument name the contract may state for these services has one valid sample.
    // samples.at throws for a stated name missing here, which fails the test.
    const std::map<std::string, Json> samples = {
        {"items", Json::array({Json{{"id", "copy"}, {"text", "Copy link"}}})},
        {"at", Json{{"x", 4}, {"y", 8}}},
        {"shapes", Json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        ASSERT_TRUE(stated.contains(c.service));
        ASSERT_TRUE(stated[c.service].contains(c.required));
        Json args = Json::object();
        // The arguments are built from exactly the names the contract states, so the reader must
        // accept the contract's spelling.
        for (const auto& [name, kind] : stated[c.service].items()) args[name] = samples.at(name);
        EXPECT_TRUE(c.reads(args)) << args.dump();
        Json renamed = args;
        // The required argument is renamed by appending "_" while keeping its value. The reader
        // must then refuse the call, which shows it reads that name and does not ignore it.
        renamed.erase(c.required);
        renamed[std::string(c.required) + "_"] = args[c.required];
        EXPECT_FALSE(c.reads(renamed)) << renamed.dump();
    }
}

}  // namespace
}  // namespace zolvik

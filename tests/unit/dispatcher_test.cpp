#include <gtest/gtest.h>

#include <map>

#include "app/commands.h"
#include "state/controller.h"
#include "support/page_contract.h"
#include "support/test_app.h"

namespace zolvik {
namespace {

class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override {
        Snapshot initial;
        initial.server = "https://z.example";
        ctl = Controller::create(t.app, initial, std::nullopt, std::nullopt);
        t.app->register_controller(ctl);
    }
    testing::TestApp t;
    std::shared_ptr<Controller> ctl;
};

// Twenty-nine entries, ordered by name length from the shortest; names of equal length may sit in
// any order.
TEST_F(Dispatcher, ThereAreTwentyNineCommandsInShortestFirstOrder) {
    const auto& table = command_table();
    ASSERT_EQ(table.size(), 29u);
    for (std::size_t i = 1; i < table.size(); ++i)
        EXPECT_LE(table[i - 1].name.size(), table[i].name.size()) << table[i].name;
}

// Names match exactly and with case: a near miss yields no reply at all, unlike a known name with
// bad arguments, which yields an error reply.
TEST_F(Dispatcher, UnknownNamesAreNotHandled) {
    EXPECT_FALSE(dispatch_command(t.app, "get_snapshots", Json::object()).has_value());
    EXPECT_FALSE(dispatch_command(t.app, "Get_snapshot", Json::object()).has_value());
}

TEST_F(Dispatcher, RefusesBadArgumentsBeforeTheBodyRuns) {
    struct Case {
        const char* command;
        const char* args;
        const char* named;
    };
    // tMs must be a non-negative whole number written as one: -1 and 1.5 are refused, and so are
    // 1.0 and 1e3, whole in value but written as decimals. A missing argument, a null url and a
    // value of the wrong JSON kind are refused the same way.
    const Case cases[] = {
        {"post_signal", R"({"kind":"x","tMs":-1,"tEndMs":2,"payload":null})", "tMs"},
        {"post_signal", R"({"kind":"x","tMs":1.5,"tEndMs":2,"payload":null})", "tMs"},
        {"post_signal", R"({"kind":"x","tMs":1.0,"tEndMs":2,"payload":null})", "tMs"},
        {"post_signal", R"({"kind":"x","tMs":1e3,"tEndMs":2,"payload":null})", "tMs"},
        {"post_signal", R"({"kind":"x","tMs":1,"payload":null})", "tEndMs"},
        {"post_signal", R"({"kind":1,"tMs":1,"tEndMs":2,"payload":null})", "kind"},
        {"open_link", R"({})", "url"},
        {"open_link", R"({"url":null})", "url"},
        {"set_hotkey", R"({"on":"true"})", "on"},
        {"resize_island", R"({"width":"1","height":2})", "width"},
        {"capture_frame", R"({"atMs":5,"live":true})", "reason"},
        {"select_mic", R"({"name":5})", "name"},
    };
    for (const auto& c : cases) {
        t.shell.clear_records();
        // A refusal must come back as a failed reply naming both the argument and the command,
        // with no event recorded.
        auto reply = dispatch_command(t.app, c.command, Json::parse(c.args));
        ASSERT_TRUE(reply.has_value()) << c.command;
        ASSERT_FALSE(reply->ok()) << c.command << " " << c.args;
        EXPECT_NE(reply->error().find(c.named), std::string::npos) << reply->error();
        EXPECT_NE(reply->error().find(c.command), std::string::npos) << reply->error();
        EXPECT_TRUE(t.shell.events_snapshot().empty()) << "the body ran for " << c.command;
    }
}

// The command table could name arguments the dispatcher never reads; this asks the dispatcher itself
// for every argument the pages' contract states: left out (where it must be sent) or sent as another
// kind, it is refused by name before the body runs.
TEST_F(Dispatcher, ReadsEveryArgumentThePagesContractStates) {
    // For each kind in the contract, a value that fits it and one that does not: a string for a
    // boolean or a number, a number for text, and 1.5 for an unsigned, so a fractional number must
    // be refused, not only a non-number.
    const std::map<std::string, std::pair<Json, Json>> fitting_and_not = {
        {"boolean", {true, "true"}}, {"text", {"x", 1}}, {"text?", {"x", 1}}, {"number", {1.5, "1"}}, {"unsigned", {3, 1.5}},
    };
    for (const auto& [command, args] : test::page_contract()["commands"].items()) {
        Json valid = Json::object();
        for (const auto& [arg, kind] : args.items())
            valid[arg] = kind == "any" ? Json::object() : fitting_and_not.at(kind.get<std::string>()).first;
        for (const auto& [arg, kind] : args.items()) {
            if (kind == "any") continue;
            Json wrong_kind = valid;
            wrong_kind[arg] = fitting_and_not.at(kind.get<std::string>()).second;
            std::vector<Json> refused{wrong_kind};
            // An optional text may be left out, so only its wrong-kind call must be refused.
            if (kind != "text?") {
                Json left_out = valid;
                left_out.erase(arg);
                refused.push_back(std::move(left_out));
            }
            for (const auto& call : refused) {
                t.shell.clear_records();
                auto reply = dispatch_command(t.app, command, call);
                ASSERT_TRUE(reply.has_value()) << command << " is not served";
                ASSERT_FALSE(reply->ok()) << command << " took " << call.dump();
                EXPECT_NE(reply->error().find(arg), std::string::npos) << reply->error();
                EXPECT_TRUE(t.shell.events_snapshot().empty()) << "the body ran for " << command;
            }
        }
    }
}

// An app with no controller registered still serves the name but answers an error naming the
// command.
TEST_F(Dispatcher, CommandsNeedARegisteredController) {
    testing::TestApp bare;
    auto reply = dispatch_command(bare.app, "get_snapshot", Json::object());
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->ok());
    EXPECT_NE(reply->error().find("get_snapshot"), std::string::npos);
}

// The phase is sent by name, and the state object has 24 keys; adding or removing a snapshot field
// changes this count.
TEST_F(Dispatcher, GetSnapshotAnswersTheStateObject) {
    auto reply = dispatch_command(t.app, "get_snapshot", Json::object());
    ASSERT_TRUE(reply && reply->ok());
    EXPECT_EQ(reply->value()["phase"], "idle");
    EXPECT_EQ(reply->value()["server"], "https://z.example");
    EXPECT_EQ(reply->value().size(), 24u);
}

// Only addresses starting with the server followed by a slash are opened: the bare server, a host
// that merely begins with z.example and another host are declined, and the reply is ok either way.
TEST_F(Dispatcher, OpenLinkOpensOnlyAddressesUnderTheServer) {
    struct Case {
        const char* url;
        bool opens;
    };
    const Case cases[] = {
        {"https://z.example", false},
        {"https://z.example/", true},
        {"https://z.example/r/abc", true},
        {"https://z.example.evil/r", false},
        {"https://other.example/", false},
    };
    for (const auto& c : cases) {
        t.shell.clear_records();
        auto reply = dispatch_command(t.app, "open_link", Json{{"url", c.url}});
        ASSERT_TRUE(reply && reply->ok());
        EXPECT_EQ(t.shell.opened_urls.size(), c.opens ? 1u : 0u) << c.url;
    }
}

// Without a url, copy_url publishes nothing and leaves the clipboard untouched; with one it copies
// it and sets copied, and a failing clipboard sets copied back to false while the reply stays ok.
TEST_F(Dispatcher, CopyUrlDoesNothingWithoutARecordingAndPublishesTheResult) {
    ASSERT_TRUE(dispatch_command(t.app, "copy_url", Json::object())->ok());
    EXPECT_TRUE(t.shell.events_snapshot().empty());
    EXPECT_FALSE(t.shell.clipboard.has_value());

    ctl->publish([](Snapshot& s) { s.url = "https://z.example/r/abc"; });
    t.shell.clear_records();
    ASSERT_TRUE(dispatch_command(t.app, "copy_url", Json::object())->ok());
    EXPECT_EQ(t.shell.clipboard, "https://z.example/r/abc");
    EXPECT_TRUE(ctl->snapshot_locked().copied);

    t.shell.clipboard_fails = true;
    ASSERT_TRUE(dispatch_command(t.app, "copy_url", Json::object())->ok());
    EXPECT_FALSE(ctl->snapshot_locked().copied);
}

// From Failed, dismiss returns to Idle, clears both error and notice and bumps notice_generation
// exactly once; a second dismiss finds nothing to change.
TEST_F(Dispatcher, DismissClearsTheNoticeAndLeavesFailed) {
    ctl->publish([](Snapshot& s) {
        s.phase = static_cast<std::uint8_t>(Phase::Failed);
        s.error = "Could not start.";
        s.notice = "Hello";
    });
    auto generation = t.app->flags.notice_generation.load();
    ASSERT_TRUE(dispatch_command(t.app, "dismiss", Json::object())->ok());
    auto s = ctl->snapshot_locked();
    EXPECT_EQ(s.phase, static_cast<std::uint8_t>(Phase::Idle));
    EXPECT_FALSE(s.error.has_value());
    EXPECT_FALSE(s.notice.has_value());
    EXPECT_EQ(t.app->flags.notice_generation.load(), generation + 1);

    t.shell.clear_records();
    ASSERT_TRUE(dispatch_command(t.app, "dismiss", Json::object())->ok());
    EXPECT_TRUE(t.shell.events_snapshot().empty()) << "nothing to dismiss publishes nothing";
}

}  // namespace
}  // namespace zolvik

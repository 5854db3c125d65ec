/*
 * Covers application set-up. resolve_server chooses the server from the environment, then
 * settings, then a default; keychain_account and accepted_device_token name and screen stored
 * device tokens. setup builds the controller and tray from the settings file and the credential
 * store, and on_exit_requested decides which exit requests pass given the phase and the quit flag.
 * Set-up tests run on applications from lasting_app, which are never freed, and each test's
 * teardown waits for account refreshing to stop.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "state/controller.h"
#include "state/settings.h"
#include "app/setup.h"
#include "server/device_token.h"
#include "support/run_task.h"
#include "support/test_app.h"

namespace zolvik {
namespace {

TEST(ResolveServer, Table) {
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::optional<std::string> settings;
        std::string expected;
    };
    const std::string def = "https://default.example";
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt, def},
        {"env wins", "http://127.0.0.1:8080", "https://s.example", "http://127.0.0.1:8080"},
        {"blank env ignored", "  \t ", "https://s.example", "https://s.example"},
        {"blank env, no settings", " ", std::nullopt, def},
        {"env kept untrimmed", " http://a.example ", std::nullopt, " http://a.example "},
        {"slash then blank kept", "http://a.example/ ", std::nullopt, "http://a.example/ "},
        {"every trailing slash removed", std::nullopt, "https://s.example///", "https://s.example"},
        {"empty settings server kept", std::nullopt, "", ""},
        {"blank settings server kept", std::nullopt, "  ", "  "},
        {"env trailing slashes removed", "http://e.example//", std::nullopt, "http://e.example"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> env;
        if (c.env) env = *c.env;
        EXPECT_EQ(resolve_server(env, c.settings, def), c.expected) << c.name;
    }
}

TEST(DeviceToken, AccountNamesAndPrefix) {
    struct Case {
        const char* server;
        const char* account;
    };
    const Case cases[] = {
        {"https://z.example", "z.example"},
        {"https://z.example:443", "z.example"},
        {"http://z.example:80", "z.example"},
        {"https://z.example:8443", "z.example:8443"},
        {"http://127.0.0.1:5173", "127.0.0.1:5173"},
        {"not a url", "not a url"},
        {"", ""},
    };
    // The default ports, 443 for https and 80 for http, are dropped from the account and other
    // ports kept; text that is not a URL comes back unchanged, the empty string included.
    for (const auto& c : cases) EXPECT_EQ(keychain_account(c.server), c.account) << c.server;
    // The prefix alone is enough, but a shorter part of it is not.
    EXPECT_TRUE(accepted_device_token(std::string(kDeviceTokenPrefix) + "abc"));
    EXPECT_TRUE(accepted_device_token(kDeviceTokenPrefix));
    EXPECT_FALSE(accepted_device_token(kDeviceTokenPrefix.substr(0, 3)));
    EXPECT_FALSE(accepted_device_token("xxxx_abcdef"));
}

// Set-up starts work that lives as long as the program (outbox, updater, permission watcher), so the
// fakes it was given must too: each test's application is deliberately never freed, and stays reachable
// so that a leak check does not count it.
testing::TestApp& lasting_app() {
    // Held through a static pointer that is never freed, so every application made here stays
    // reachable; each call adds a new one.
    static auto* kept = new std::vector<testing::TestApp*>;
    kept->push_back(new testing::TestApp);
    return *kept->back();
}

class Setup : public ::testing::Test {
protected:
    // Set-up starts background work that holds the application; let it end before the fakes go.
    void TearDown() override {
        // Waits until no account refresh is running, since that background work holds the
        // application.
        EXPECT_TRUE(testing::eventually([&] { return t.app->flags.account_refresh_running.load() == 0; }));
    }
    void write_settings(const std::string& text) {
        auto path = *settings_path(*t.app);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // A failed setup is recorded, but the controller is still returned, so callers check it
    // themselves.
    std::shared_ptr<Controller> run_setup(std::optional<std::string> env = std::nullopt) {
        auto result = setup(t.app, std::move(env));
        EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
        return t.app->controller();
    }
    // Each test gets its own lasting application.
    testing::TestApp& t = lasting_app();
};

TEST_F(Setup, BuildsTheInitialStateAndTheTray) {
    write_settings(R"({"mic":"USB Mic","screen_requested":true,"onboarded":true})");
    // The trailing slash of the environment server is removed before it reaches the snapshot.
    auto ctl = run_setup("http://127.0.0.1:9/");
    ASSERT_TRUE(ctl);
    auto s = ctl->snapshot_locked();
    EXPECT_EQ(s.server, "http://127.0.0.1:9");
    EXPECT_EQ(s.mic, "USB Mic");
    EXPECT_TRUE(s.screen_requested);
    EXPECT_EQ(s.cap_ms, 600000u);
    // 2 is the byte for "not known yet"; SnapshotTest shows it is written as null.
    EXPECT_EQ(s.accounts_enabled, 2);
    // 0 is written as "granted" per the snapshot mapping.
    EXPECT_EQ(s.mic_permission, 0);
    EXPECT_TRUE(s.screen_permission);
    EXPECT_EQ(ctl->chosen_mic(), "USB Mic");
    auto tray = t.shell.fake_tray("zolvik");
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->options.tooltip, "Zolvik");
    EXPECT_EQ(tray->options.menu_item_text, "Quit Zolvik");
    EXPECT_TRUE(tray->is_template);
    auto calls = t.shell.calls_snapshot();
    ASSERT_FALSE(calls.empty());
    // "accessory" has to be the shell's first call.
    EXPECT_EQ(calls.front(), "accessory");
}

TEST_F(Setup, KeepsOnlyTokensWithThePrefix) {
    struct Case {
        std::string stored;
        bool kept;
    };
    const Case cases[] = {
        {std::string(kDeviceTokenPrefix) + "secret", true},
        {std::string(kDeviceTokenPrefix.substr(0, 3)), false},
        {"abcd_secret", false},
    };
    // Each case uses a fresh application so that a token kept by an earlier case cannot leak in;
    // the store entry is keyed by service name and keychain_account of the server.
    for (const auto& c : cases) {
        auto& fresh = lasting_app();
        fresh.credentials.entries[{"io.zolvik.desktop", "127.0.0.1:9"}] = c.stored;
        ASSERT_TRUE(setup(fresh.app, std::string("http://127.0.0.1:9")).ok());
        EXPECT_EQ(fresh.app->controller()->device_token().has_value(), c.kept) << c.stored;
        // A token without the prefix is ignored, not deleted from the store.
        EXPECT_EQ(fresh.credentials.entries.size(), 1u) << "a refused value stays in the store";
    }
    auto& locked = lasting_app();
    // A store whose reads fail still lets set-up succeed, without a token.
    locked.credentials.fails = true;
    ASSERT_TRUE(setup(locked.app, std::string("http://127.0.0.1:9")).ok());
    EXPECT_FALSE(locked.app->controller()->device_token().has_value());
}

TEST_F(Setup, FailsWhenTheTrayCannotBeBuilt) {
    t.shell.tray_fails = true;
    EXPECT_FALSE(setup(t.app, std::nullopt).ok());
}

TEST_F(Setup, HandsLaunchLinksOverAndListensForMore) {
    run_setup();
    auto calls = t.shell.calls_snapshot();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "on_deep_links"), calls.end());
}

TEST_F(Setup, ExitRequests) {
    auto ctl = run_setup();
    struct Case {
        const char* name;
        Phase phase;
        std::optional<int> code;
        std::uint8_t quit_flag;
        bool let_through;
    };
    // A request with no code is always refused. The restart code passes even while recording, and
    // code 0 passes in idle, asking and failed but not in recording or countdown. In finishing
    // with a quit already under way the request goes through.
    const Case cases[] = {
        {"no code (last window closed)", Phase::Idle, std::nullopt, 0, false},
        {"no code while recording", Phase::Recording, std::nullopt, 0, false},
        {"restart code while recording", Phase::Recording, kRestartExitCode, 0, true},
        {"code 0 while idle", Phase::Idle, 0, 0, true},
        {"code 0 while asking", Phase::Asking, 0, 0, true},
        {"code 0 while failed", Phase::Failed, 0, 0, true},
        {"code 0 while recording", Phase::Recording, 0, 0, false},
        {"code 3 while counting down", Phase::Countdown, 3, 0, false},
        {"code 0 while finishing, quit under way", Phase::Finishing, 0, 1, true},
    };
    for (const auto& c : cases) {
        // The phase lives in the snapshot as a byte, so the enum is cast down.
        ctl->publish([&](Snapshot& s) { s.phase = static_cast<std::uint8_t>(c.phase); });
        t.app->flags.quit_under_way.store(c.quit_flag);
        EXPECT_EQ(on_exit_requested(t.app, c.code), c.let_through) << c.name;
    }
    // The refused request while recording started the graceful quit, which ends in an exit of its own.
    EXPECT_TRUE(testing::eventually([&] {
        // The shell records exit codes from another thread, so it is read under its mutex.
        std::lock_guard lock(t.shell.mutex);
        return !t.shell.exit_codes.empty();
    }));
}

}  // namespace
}  // namespace zolvik

/*
 * Drives the controller's account flows against an in-process test server with fake API routes:
 * signing out, forgetting the stored device token, and refreshing the signed-in account. SetUp
 * waits until no earlier refresh is still counted. It then creates a controller holding kToken and
 * stores that token in the fake credential store under the server's keychain account. known()
 * decides whether the fake server accepts the token. TearDown waits for background tasks to let go
 * of the controller and for the refresh counter to return to zero, so nothing runs on into the
 * next test.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "server/account_refresh.h"
#include "app/commands.h"
#include "state/controller.h"
#include "app/startup_steps.h"
#include "runtime/json.h"
#include "server/device_token.h"
#include "support/log_recorder.h"
#include "support/run_task.h"
#include "support/test_app.h"
#include "support/test_server/api_routes.h"
#include "support/test_server/test_server.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run_task;

const std::string kToken = std::string(kDeviceTokenPrefix) + "account_token";


class AccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        api = test::install_api_routes(server);
        // account_refresh_running is shared by every test in the process. Waiting keeps a refresh
        // left over from an earlier test from being counted here.
        ASSERT_TRUE(eventually([] { return account_refresh_running.load() == 0; }));
        start(server.base_url(), kToken);
    }

    void TearDown() override {
        // Sign-out and refresh tasks publish through the fake shell until they let go of the controller.
        EXPECT_TRUE(eventually([&] { return ctl.use_count() == 2; }, 10s));
        EXPECT_TRUE(eventually([] { return account_refresh_running.load() == 0; }));
    }

    void start(const std::string& address, std::optional<std::string> token) {
        Snapshot initial;
        initial.server = address;
        // Tests may call this again with another address or no token. That replaces ctl and resets
        // the credential store, so only the new token is stored.
        ctl = Controller::create(t.app, initial, token, std::nullopt);
        t.app->register_controller(ctl);
        std::lock_guard lock(t.credentials.mutex);
        t.credentials.entries.clear();
        // With no token the store stays empty, so stored() reports false from the start.
        if (token) t.credentials.entries[{"io.zolvik.desktop", keychain_account(address)}] = *token;
    }

    bool stored() {
        std::lock_guard lock(t.credentials.mutex);
        return !t.credentials.entries.empty();
    }

    void known(bool yes) {
        std::lock_guard lock(api->mutex);
        if (yes)
            api->tokens.insert(kToken);
        else
            api->tokens.erase(kToken);
    }

    test::TestServer server;
    std::shared_ptr<test::ApiServerState> api;
    testing::TestApp t;
    std::shared_ptr<Controller> ctl;
};

TEST_F(AccountTest, SignOutTellsTheServerThenForgetsEverywhere) {
    known(true);
    // Gives the controller an account to clear, and an accounts_enabled value that sign-out must
    // leave alone.
    ctl->publish([](Snapshot& s) {
        s.account = AccountInfo{"ada@example.com", std::nullopt};
        s.accounts_enabled = 1;
    });
    // Counts the state events already sent, so the wait below accepts only a newer one.
    auto events_before = t.shell.payloads_of("zolvik://state").size();
    auto reply = dispatch_command(t.app, "sign_out", Json::object());
    ASSERT_TRUE(reply && reply->ok());
    EXPECT_TRUE(reply->value().is_null());
    ASSERT_TRUE(eventually([&] { return !ctl->device_token().has_value(); }));
    // The signed-out state is emitted after the state's lock is let go, so the snapshot can show it a
    // moment before the event is out: wait for the event itself.
    ASSERT_TRUE(eventually([&] {
        auto states = t.shell.payloads_of("zolvik://state");
        return states.size() > events_before && Json::parse(states.back())["account"].is_null();
    }));
    EXPECT_FALSE(ctl->snapshot_locked().account.has_value());
    auto revokes = server.received("DELETE /api/mobile/session");
    ASSERT_EQ(revokes.size(), 1u);
    // The revoke call carries the token it is revoking as its Bearer credential.
    EXPECT_EQ(revokes[0].header("authorization"), "Bearer " + kToken);
    EXPECT_FALSE(stored());
    auto snapshot = ctl->snapshot_locked();
    EXPECT_EQ(snapshot.accounts_enabled, 1) << "left as it was";
    std::lock_guard lock(api->mutex);
    EXPECT_EQ(api->tokens.count(kToken), 0u);
}

TEST_F(AccountTest, SignOutWithoutANetworkStillForgets) {
    // Nothing listens on this port, so the revoke cannot reach a server. The token must still be
    // dropped from the controller and the store.
    start("http://127.0.0.1:" + std::to_string(test::unused_loopback_port()), kToken);
    run_task(sign_out_task(ctl));
    EXPECT_FALSE(ctl->device_token().has_value());
    EXPECT_FALSE(stored());
}

TEST_F(AccountTest, SignOutWithoutATokenSendsNoAuthorization) {
    start(server.base_url(), std::nullopt);
    ctl->publish([](Snapshot& s) { s.account = AccountInfo{"x@y.z", std::nullopt}; });
    run_task(sign_out_task(ctl));
    auto revokes = server.received("DELETE /api/mobile/session");
    ASSERT_EQ(revokes.size(), 1u);
    // With no token there is nothing to put in authorization, yet the revoke is still sent and the
    // local account still cleared.
    EXPECT_EQ(revokes[0].header("authorization"), std::nullopt);
    EXPECT_FALSE(ctl->snapshot_locked().account.has_value());
}

TEST_F(AccountTest, ForgettingWithoutAnEntryOrAStoreIsQuiet) {
    {
        std::lock_guard lock(t.credentials.mutex);
        t.credentials.entries.clear();
    }
    testing::LogRecorder logs;
    // Three calls in turn: no stored entry, a store that fails, then no store at all. None of them
    // may log a line.
    forget_device_token(*ctl);
    t.credentials.fails = true;
    forget_device_token(*ctl);
    t.app->credentials = nullptr;
    forget_device_token(*ctl);
    EXPECT_FALSE(ctl->device_token().has_value());
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(AccountTest, RefreshPublishesTheAccountOnceAndThenStopsAsking) {
    known(true);
    refresh_account_once(ctl);
    // A value of 1 is what a successful refresh publishes. The account itself follows from the
    // fake server's session answer.
    ASSERT_TRUE(eventually([&] { return ctl->snapshot_locked().accounts_enabled == 1; }));
    EXPECT_EQ(ctl->snapshot_locked().account, (AccountInfo{"ada@example.com", "Ada Lovelace"}));
    ASSERT_TRUE(eventually([] { return account_refresh_running.load() == 0; }));
    // After one success, later calls send no further GET: the session route counts exactly one
    // request across all three calls.
    refresh_account_once(ctl);
    refresh_account_once(ctl);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.received("GET /api/mobile/session").size(), 1u);
}

TEST_F(AccountTest, OneRefreshInFlight) {
    known(true);
    // The 300 ms delay keeps the first request in flight while the other four calls arrive, and
    // they must not send a request of their own.
    server.push_fault("GET /api/mobile/session", test::Fault::delayed(300ms));
    for (int i = 0; i < 5; ++i) refresh_account_once(ctl);
    ASSERT_TRUE(eventually([&] { return ctl->snapshot_locked().accounts_enabled == 1; }));
    EXPECT_EQ(server.received("GET /api/mobile/session").size(), 1u);
}

TEST_F(AccountTest, AFailedRefreshLogsAndLeavesTheNextShowingToTryAgain) {
    known(true);
    testing::LogRecorder logs;
    // The fault is pushed once, so only the first request gets 503. The retry at the end reaches
    // the normal route and succeeds.
    server.push_fault("GET /api/mobile/session", test::Fault::answer(503));
    refresh_account_once(ctl);
    ASSERT_TRUE(eventually([&] { return logs.count("[zolvik/auth] could not reach") == 1; }));
    ASSERT_TRUE(eventually([] { return account_refresh_running.load() == 0; }));
    EXPECT_EQ(logs.lines().at(0), "[warning zolvik_desktop_lib] [zolvik/auth] could not reach " + server.base_url() +
                                      ": Zolvik is busy right now. Try again in a minute.\n");
    // After a failure, 2 is the value left published, and it differs from the 1 of a success.
    EXPECT_EQ(ctl->snapshot_locked().accounts_enabled, 2);

    refresh_account_once(ctl);
    ASSERT_TRUE(eventually([&] { return ctl->snapshot_locked().accounts_enabled == 1; }));
    EXPECT_TRUE(ctl->snapshot_locked().account.has_value());
}

TEST_F(AccountTest, ATokenTheServerNoLongerKnowsIsForgotten) {
    // The server neither knows the token nor has accounts enabled. Refreshing then publishes 0 and
    // forgets the token in the controller and the store.
    known(false);
    {
        std::lock_guard lock(api->mutex);
        api->accounts = false;
    }
    refresh_account_once(ctl);
    ASSERT_TRUE(eventually([&] { return ctl->snapshot_locked().accounts_enabled == 0; }));
    EXPECT_FALSE(ctl->device_token().has_value());
    EXPECT_FALSE(stored());
    EXPECT_FALSE(ctl->snapshot_locked().account.has_value());
}

}  // namespace
}  // namespace zolvik

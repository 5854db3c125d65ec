/*
 * Checks the libsecret-backed credential store against a private D-Bus session with its own
 * unlocked keyring, which this process is pointed at before the store is made. Passwords are set,
 * replaced, read and deleted per service and account, and one is read back by the desktop's
 * secret-tool in a child process, so the item is seen from outside this process too. The same
 * store is then handed to a test application, whose device-token entry has to resolve a server URL
 * to its account and read only values that carry the device-token prefix.
 */
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "linux/libsecret_credential_store.h"
#include "server/device_token.h"
#include "support/private_keyring.h"
#include "support/test_app.h"

namespace zolvik {
namespace {

// What the desktop's own tool finds for an item, from outside this process.
std::string secret_tool_lookup(const test::PrivateKeyring& keyring, const std::string& account) {
    // Each of the keyring's environment variables is prefixed as an assignment, so secret-tool
    // talks to the private session rather than the user's; stderr is dropped, so a missing item
    // reads as an empty string.
    std::string command;
    for (const auto& [key, value] : keyring.environment()) command += key + "='" + value + "' ";
    command += "secret-tool lookup service io.zolvik.desktop account '" + account + "' 2>/dev/null";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

TEST(LibsecretCredentialStore, KeepsOnePasswordPerServiceAndAccountInThePrivateKeyring) {
    auto keyring = test::PrivateKeyring::start();
    ASSERT_TRUE(keyring) << "no private D-Bus session with an unlocked keyring";
    keyring->use_in_this_process();
    platform::LibsecretCredentialStore store;
    const std::string service = "io.zolvik.desktop";
    const std::string prefix(kDeviceTokenPrefix);

    // A lookup that finds nothing still succeeds, with an empty optional rather than an error.
    auto missing = store.get_password(service, "127.0.0.1:8787");
    ASSERT_TRUE(missing.ok()) << missing.error();
    EXPECT_FALSE(missing.value().has_value());

    ASSERT_TRUE(store.set_password(service, "127.0.0.1:8787", prefix + "first").ok());
    ASSERT_TRUE(store.set_password(service, "app.zolvik.dev", prefix + "other").ok());
    // Setting the same service and account again replaces the value, so exactly one password stays
    // per pair.
    ASSERT_TRUE(store.set_password(service, "127.0.0.1:8787", prefix + "second").ok());
    EXPECT_EQ(store.get_password(service, "127.0.0.1:8787").value(), prefix + "second");
    EXPECT_EQ(store.get_password(service, "app.zolvik.dev").value(), prefix + "other");
    EXPECT_EQ(store.get_password("another.app", "app.zolvik.dev").value(), std::nullopt);
    EXPECT_EQ(secret_tool_lookup(*keyring, "127.0.0.1:8787"), prefix + "second");

    ASSERT_TRUE(store.delete_password(service, "127.0.0.1:8787").ok());
    EXPECT_EQ(store.get_password(service, "127.0.0.1:8787").value(), std::nullopt);
    EXPECT_TRUE(store.delete_password(service, "127.0.0.1:8787").ok()) << "deleting nothing is not an error";
    EXPECT_EQ(store.get_password(service, "app.zolvik.dev").value(), prefix + "other");

    // The device token's own path through the application handle.
    testing::TestApp t;
    t.app->credentials = &store;
    auto entry = token_entry(*t.app, "https://APP.zolvik.dev:443");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->account(), "app.zolvik.dev");
    EXPECT_EQ(read_device_token(*t.app, "https://app.zolvik.dev"), prefix + "other");
    // A value without the device-token prefix is stored, but reading it as a token then gives
    // nothing.
    ASSERT_TRUE(entry->set("not-a-device-token").ok());
    EXPECT_EQ(read_device_token(*t.app, "https://app.zolvik.dev"), std::nullopt);
    ASSERT_TRUE(entry->remove().ok());
    EXPECT_EQ(secret_tool_lookup(*keyring, "app.zolvik.dev"), "");
}

}  // namespace
}  // namespace zolvik

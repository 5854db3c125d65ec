/*
 * Checks keychain_account, which turns a server address into the credential-store account name;
 * accepted_device_token, which accepts only texts starting with kDeviceTokenPrefix; and
 * read_device_token and token_entry, which read through the app's credential store, here the fake
 * one held by testing::TestApp.
 */
#include <gtest/gtest.h>

#include "server/device_token.h"
#include "support/test_app.h"

namespace zolvik {
namespace {

// Scheme and host are compared without case, the scheme's default port (443 for https, 80 for
// http) and any user or path are dropped, other ports are kept with leading zeros removed, a text
// without a scheme passes through, and an out-of-range port such as 99999 leaves the whole text
// unchanged.
TEST(DeviceToken, CredentialStoreAccountOfAServer) {
    struct Case {
        const char* server;
        const char* account;
    } cases[] = {
        {"https://app.zolvik.dev", "app.zolvik.dev"},
        {"https://app.zolvik.dev:443", "app.zolvik.dev"},
        {"https://App.Zolvik.DEV", "app.zolvik.dev"},
        {"HTTPS://app.zolvik.dev:443", "app.zolvik.dev"},
        {"https://app.zolvik.dev:8443", "app.zolvik.dev:8443"},
        {"https://app.zolvik.dev:80", "app.zolvik.dev:80"},
        {"http://127.0.0.1:8787", "127.0.0.1:8787"},
        {"http://127.0.0.1:80", "127.0.0.1"},
        {"http://127.0.0.1:08787", "127.0.0.1:8787"},
        {"http://[::1]:9000", "[::1]:9000"},
        {"https://user@app.zolvik.dev/base", "app.zolvik.dev"},
        {"zolvik", "zolvik"},
        {"localhost:8787", "localhost:8787"},
        {"http://127.0.0.1:99999", "http://127.0.0.1:99999"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        EXPECT_EQ(keychain_account(c.server), c.account);
    }
}

// The prefix alone is a token; a shorter start, or anything placed before the prefix, is not.
TEST(DeviceToken, OnlyTextsWithThePrefixAreTokens) {
    EXPECT_EQ(kDeviceTokenPrefix.size(), 4u);
    const std::string prefix(kDeviceTokenPrefix);
    EXPECT_TRUE(accepted_device_token(prefix));
    EXPECT_TRUE(accepted_device_token(prefix + "abc"));
    EXPECT_FALSE(accepted_device_token(prefix.substr(0, 3)));
    EXPECT_FALSE(accepted_device_token("x" + prefix));
    EXPECT_FALSE(accepted_device_token(""));
}

TEST(DeviceToken, ReadingAtStartKeepsOnlyAcceptedTokensAndDeletesNothing) {
    testing::TestApp t;
    const std::string prefix(kDeviceTokenPrefix);
    auto key = std::make_pair(std::string("io.zolvik.desktop"), std::string("127.0.0.1:8787"));
    struct Case {
        std::optional<std::string> stored;
        bool fails;
        std::optional<std::string> read;
    } cases[] = {
        {prefix + "token", false, prefix + "token"},
        {std::nullopt, false, std::nullopt},
        {prefix.substr(0, 3), false, std::nullopt},
        {"other_token", false, std::nullopt},
        {prefix + "token", true, std::nullopt},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(t.credentials.mutex);
            t.credentials.entries.clear();
            if (c.stored) t.credentials.entries[key] = *c.stored;
            t.credentials.fails = c.fails;
        }
        EXPECT_EQ(read_device_token(*t.app, "http://127.0.0.1:8787"), c.read);
        std::lock_guard lock(t.credentials.mutex);
        // Rejected, missing and unreadable tokens all leave the store as it was: reading removes
        // no entry in any of these cases.
        EXPECT_EQ(t.credentials.entries.count(key), c.stored ? 1u : 0u);
    }
    // Without a credential store there is no entry and no token, rather than a failure.
    t.app->credentials = nullptr;
    EXPECT_FALSE(token_entry(*t.app, "http://127.0.0.1:8787").has_value());
    EXPECT_EQ(read_device_token(*t.app, "http://127.0.0.1:8787"), std::nullopt);
}

}  // namespace
}  // namespace zolvik

#include <gtest/gtest.h>

#include "server/curl_debug_log.h"

namespace zolvik {
namespace {

TEST(CurlDebugLog, SecretHeaderValuesAreHiddenHoweverCurlPrintsThem) {
    const std::vector<std::string> sensitive = {"Authorization", "x-zolvik-relay-owner"};
    struct Case {
        const char* printed;
        const char* logged;
    } cases[] = {
        // HTTP/1 header lines, any case, any spacing.
        {"Authorization: Bearer zvd_secret", "Authorization: [sensitive]"},
        {"authorization:Bearer zvd_secret", "authorization: [sensitive]"},
        {"AUTHORIZATION  : Bearer zvd_secret", "AUTHORIZATION  : [sensitive]"},
        {"x-zolvik-relay-owner: own_secret", "x-zolvik-relay-owner: [sensitive]"},
        {"X-Zolvik-Relay-Owner: own_secret", "X-Zolvik-Relay-Owner: [sensitive]"},
        // The bracketed lists printed for HTTP/2 and HTTP/3 requests, old and new forms.
        {"h2h3 [authorization: Bearer zvd_secret]", "h2h3 [authorization: [sensitive]"},
        {"h2h3 [x-zolvik-relay-owner: own_secret]", "h2h3 [x-zolvik-relay-owner: [sensitive]"},
        {"[HTTP/2] [1] [authorization: Bearer zvd_secret]", "[HTTP/2] [1] [authorization: [sensitive]"},
        {"[HTTP/3] [0] [x-zolvik-relay-owner: own_secret]", "[HTTP/3] [0] [x-zolvik-relay-owner: [sensitive]"},
        // Other headers and names that only contain a sensitive one are kept.
        {"h2h3 [user-agent: ZolvikForMac/0.1.4]", "h2h3 [user-agent: ZolvikForMac/0.1.4]"},
        {"Proxy-Authorization: Basic abc", "Proxy-Authorization: Basic abc"},
        {"x-authorization-hint: none", "x-authorization-hint: none"},
        {"Connected to 127.0.0.1 (127.0.0.1) port 8080", "Connected to 127.0.0.1 (127.0.0.1) port 8080"},
        // A name without a colon after it is text, not a header.
        {"authorization header sent", "authorization header sent"},
        // One hidden header hides the rest of the line, whatever follows.
        {"[a: 1] [authorization: Bearer s1] [x-zolvik-relay-owner: s2]", "[a: 1] [authorization: [sensitive]"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_sensitive_headers(c.printed, sensitive), c.logged) << c.printed;
    EXPECT_EQ(mask_sensitive_headers("Authorization: Bearer s", {}), "Authorization: Bearer s");
}

}  // namespace
}  // namespace zolvik

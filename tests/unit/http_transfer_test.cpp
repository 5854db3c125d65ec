/*
 * Checks url_origin: two URLs share an origin exactly when scheme, host and port agree, with
 * scheme and host compared without case and a missing port taken as the scheme's default. Paths
 * and queries may differ. Credentials in the authority do not change which host is compared, and
 * text that is not a URL matches no real origin.
 */
#include <gtest/gtest.h>

#include "server/http_transfer.h"

namespace zolvik {
namespace {

TEST(HttpTransfer, AnOriginIsSchemeHostAndPort) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"https://app.zolvik.dev/api/x", "https://app.zolvik.dev/api/y?z=1", true},
        {"https://App.Zolvik.DEV/api", "HTTPS://app.zolvik.dev:443/r", true},
        {"http://127.0.0.1/api", "http://127.0.0.1:80/api", true},
        {"https://app.zolvik.dev/api", "http://app.zolvik.dev/api", false},
        {"https://app.zolvik.dev/api", "https://app.zolvik.dev:8443/api", false},
        {"http://127.0.0.1:8080/api", "http://localhost:8080/api", false},
        {"https://app.zolvik.dev/api", "https://evil.example/api", false},
        {"https://app.zolvik.dev/api", "https://user:pw@evil.example/api", false},
        {"https://app.zolvik.dev/api", "not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(url_origin(c.a) == url_origin(c.b), c.same) << c.a << " " << c.b;
    // The origin text is lowercased and always carries the port, here the https default 443 filled
    // in.
    EXPECT_EQ(url_origin("https://App.Zolvik.dev/x"), "https://app.zolvik.dev:443");
}

}  // namespace
}  // namespace zolvik

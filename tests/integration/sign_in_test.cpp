/*
 * Integration tests of the browser sign-in. A sign_in command opens a page on a local test server,
 * and that page names a loopback port, a random state and a challenge. A plain curl visit plays
 * the browser, following redirects until it reaches the app's listener, which then exchanges the
 * code for a device token. The fixture wires the test server's API routes, shortens the sign-in
 * timings so that waits end quickly, and builds a Controller aimed at that server. TearDown waits
 * for any sign-in task to finish and release the controller before it restores the default
 * timings.
 */
#include <chrono>
#include <regex>
#include <sstream>

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "app/commands.h"
#include "state/controller.h"
#include "runtime/log.h"
#include "server/api_client.h"
#include "server/device_token.h"
#include "server/endpoints.h"
#include "server/sign_in.h"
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

// The token the tests expect the server to grant unless grant_token is changed. The controller and
// the credential store are both compared against it.
constexpr const char* kGrantedToken = "zvd_test_device_token_0001";

struct PageVisit {
    std::uint16_t status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// What a browser does with an address: follow redirects and read the page. Plain curl, so that the
// browser's own traffic never shows in the app's logs.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* into) {
    // curl calls this for body and header data alike. Returning the full byte count tells curl
    // every byte was taken; any other count makes curl abort the transfer.
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

PageVisit visit(const std::string& url) {
    PageVisit page;
    std::string head;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // A 10 s cap keeps a listener that never answers from hanging the test.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &page.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
    auto code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    // On a transport failure the test is marked failed, but a PageVisit with status 0 is still
    // returned, so the caller's checks fail instead of crashing.
    if (code != CURLE_OK) {
        ADD_FAILURE() << "the page did not load: " << curl_easy_strerror(code);
        return page;
    }
    page.status = static_cast<std::uint16_t>(status);
    // Only the last answer's headers: a redirect's come first.
    auto last = head.rfind("HTTP/1.1");
    // If no "HTTP/1.1" status line is found, parsing starts at the beginning and every header
    // block is kept.
    std::istringstream lines(head.substr(last == std::string::npos ? 0 : last));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(": ");
        // Only lines with ": " become pairs, which drops the status line and the blank line. Names
        // keep the server's case, so header_of must be given them exactly as sent.
        if (colon != std::string::npos) page.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    return page;
}

std::string header_of(const PageVisit& page, const std::string& name) {
    for (const auto& [key, value] : page.headers)
        if (key == name) return value;
    return "<none>";
}

class SignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        api = test::install_api_routes(server);
        // Deadline 5 s, poll 5 ms and receive 2 s, in SignInTimings field order. A sign-in nobody
        // completes therefore ends well inside TearDown's 10 s wait.
        set_sign_in_timings(SignInTimings{5s, 5ms, 2s});
        Snapshot initial;
        // The controller's server address is the test server, so the opened page, the token
        // exchange and the credential key all point at it.
        initial.server = server.base_url();
        ctl = Controller::create(t.app, initial, std::nullopt, std::nullopt);
        t.app->register_controller(ctl);
    }
    void TearDown() override {
        // A sign-in left waiting would outlive the fixture; the short deadline ends it.
        EXPECT_TRUE(eventually([&] { return !ctl->snapshot_locked().signing_in; }, 10s));
        // The task still publishes through the fake shell after clearing the flag: wait until it let go of
        // the controller (the fixture and the application handle keep the other two references).
        EXPECT_TRUE(eventually([&] { return ctl.use_count() == 2; }, 10s));
        // set_sign_in_timings is not tied to the fixture, so the defaults are put back for later
        // tests.
        set_sign_in_timings(SignInTimings{});
    }

    void sign_in() {
        auto reply = dispatch_command(t.app, "sign_in", Json::object());
        ASSERT_TRUE(reply.has_value());
        ASSERT_TRUE(reply->ok()) << reply->error();
        // The command answers at once with null while the sign-in continues in the background,
        // which is why the tests poll the snapshot with eventually.
        EXPECT_TRUE(reply->value().is_null());
    }

    std::string opened_page() {
        std::lock_guard lock(t.shell.mutex);
        // Returns an empty string when nothing was opened, so the parse checks in the callers fail
        // visibly.
        return t.shell.opened_urls.empty() ? std::string() : t.shell.opened_urls.back();
    }

    // The callback address of the listener the opened page names.
    std::string callback(const std::string& query) {
        auto page = boost::urls::parse_uri(opened_page());
        EXPECT_TRUE(page.has_value());
        std::string port;
        for (auto param : page->params())
            if (param.key == "port") port = param.value;
        return "http://127.0.0.1:" + port + "/callback" + query;
    }

    std::string opened_state() {
        auto page = boost::urls::parse_uri(opened_page());
        for (auto param : page->params())
            if (param.key == "state") return param.value;
        return {};
    }

    bool signed_in() {
        auto snapshot = ctl->snapshot_locked();
        return !snapshot.signing_in && snapshot.account.has_value();
    }

    test::TestServer server;
    std::shared_ptr<test::ApiServerState> api;
    testing::TestApp t;
    std::shared_ptr<Controller> ctl;
};

TEST_F(SignInTest, AWholeSignInAsABrowserDoesIt) {
    sign_in();
    EXPECT_TRUE(ctl->snapshot_locked().signing_in);
    auto page = opened_page();
    std::smatch parts;
    // The page must carry a decimal port, a 32-character state and a 43-character challenge, all
    // in the URL-safe base64 alphabet. These are the lengths that random_token(24) and
    // pkce_challenge produce in the last test.
    ASSERT_TRUE(std::regex_match(page, parts,
                                 std::regex(server.base_url() + "/desktop/signin\\?port=([0-9]+)&state=([A-Za-z0-9_-]{32})"
                                                                "&challenge=([A-Za-z0-9_-]{43})")))
        << page;

    auto visited = visit(page);
    EXPECT_EQ(visited.status, 200);
    EXPECT_NE(visited.body.find("Zolvik for Linux is signed in."), std::string::npos);
    EXPECT_NE(visited.body.find("You can close this tab and click the tray icon."), std::string::npos);
    EXPECT_NE(visited.body.find("<title>Zolvik</title>"), std::string::npos);
    EXPECT_EQ(header_of(visited, "content-type"), "text/html; charset=utf-8");
    // content-length must match the body actually received.
    EXPECT_EQ(header_of(visited, "content-length"), std::to_string(visited.body.size()));

    ASSERT_TRUE(eventually([&] { return signed_in(); }));
    auto snapshot = ctl->snapshot_locked();
    EXPECT_EQ(snapshot.account, (AccountInfo{"ada@example.com", "Ada Lovelace"}));
    EXPECT_EQ(snapshot.accounts_enabled, 1);
    EXPECT_EQ(ctl->device_token(), kGrantedToken);
    {
        std::lock_guard lock(t.credentials.mutex);
        // The token is keyed by a fixed service name plus the server's host and port, not by the
        // full URL.
        auto key = std::make_pair(std::string("io.zolvik.desktop"), "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_EQ(t.credentials.entries[key], kGrantedToken);
    }
    // The copy reaches the pages just after the change is made.
    EXPECT_TRUE(eventually([&] {
        auto state_events = t.shell.payloads_of("zolvik://state");
        // Requires at least two state events, with the newest one carrying the account.
        return state_events.size() >= 2 &&
               state_events.back().find(R"("account":{"email":"ada@example.com","name":"Ada Lovelace"})") !=
                   std::string::npos;
    }));
    std::lock_guard lock(api->mutex);
    // Exactly one device was registered, labelled with the fake host's default name.
    EXPECT_EQ(api->device_labels, std::vector<std::string>{"Test Computer"});
}

TEST_F(SignInTest, OtherPathsAndWrongStatesKeepTheWaitGoing) {
    sign_in();
    // Cuts callback("") back to scheme, host and port, then asks for /favicon.ico on the listener.
    // It gets an empty 404.
    auto icon = visit(callback("").substr(0, callback("").find("/callback")) + "/favicon.ico");
    EXPECT_EQ(icon.status, 404);
    EXPECT_EQ(icon.body, "");
    EXPECT_EQ(header_of(icon, "content-length"), "0");

    // A slash after /callback makes it another path, so it gets 404 and is not treated as a
    // sign-in.
    auto trailing = visit(callback("/?state=" + opened_state() + "&code=x"));
    EXPECT_EQ(trailing.status, 404);

    // Each of these gets 400 with the mismatch page while the wait goes on: a wrong state, a
    // missing state, the state with an extra character, and no query at all.
    for (const std::string& query : {std::string("?state=wrong&code=abc"), std::string("?code=abc"),
                                     "?state=" + opened_state() + "x&code=abc", std::string("")}) {
        SCOPED_TRACE(query);
        auto wrong = visit(callback(query));
        EXPECT_EQ(wrong.status, 400);
        EXPECT_NE(wrong.body.find("That sign-in did not match. Start again from the tray icon."), std::string::npos);
    }
    EXPECT_TRUE(ctl->snapshot_locked().signing_in);

    // The real page still completes the sign-in afterwards.
    auto page = visit(opened_page());
    EXPECT_EQ(page.status, 200);
    ASSERT_TRUE(eventually([&] { return signed_in(); }));
}

TEST_F(SignInTest, EscapesPlusSignsAndRepeatedKeysAreDecodedLikeAForm) {
    sign_in();
    std::string escaped;
    // Every character of the state is percent-encoded, so 'a' becomes %61. The listener must
    // decode before comparing.
    for (char c : opened_state()) escaped += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    // The first state is wrong and the second right, so the listener must not settle on the first
    // value. In the code, + becomes a space and %2B becomes a plus, giving "a b+c".
    auto page = visit(callback("?state=wrong&state=" + escaped + "&code=a+b%2Bc"));
    EXPECT_EQ(page.status, 200);
    ASSERT_TRUE(eventually([&] { return !ctl->snapshot_locked().signing_in; }));
    auto exchanges = server.received("POST /api/desktop/token");
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(Json::parse(exchanges[0].body)["code"], "a b+c");
    EXPECT_FALSE(ctl->device_token().has_value()) << "the fake server never issued that code";
}

TEST_F(SignInTest, AnEmptyCodeIsExchangedAsIs) {
    sign_in();
    // "code=" with nothing after it still counts as a code, so the exchange is posted with an
    // empty one.
    auto page = visit(callback("?state=" + opened_state() + "&code="));
    EXPECT_EQ(page.status, 200);
    ASSERT_TRUE(server.wait_for("POST /api/desktop/token", 1, 5s));
    EXPECT_EQ(Json::parse(server.received("POST /api/desktop/token")[0].body)["code"], "");
}

TEST_F(SignInTest, TheRightStateWithoutACodeEndsTheSignIn) {
    testing::LogRecorder logs;
    sign_in();
    // With the right state but no code, the browser gets 200 with the mismatch text. The sign-in
    // ends with no token request, no account and no error in the snapshot.
    auto page = visit(callback("?state=" + opened_state()));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("That sign-in did not match. Start again from the tray icon."), std::string::npos);
    ASSERT_TRUE(eventually([&] { return !ctl->snapshot_locked().signing_in; }));
    EXPECT_EQ(logs.count("[warning zolvik_desktop_lib] [zolvik/auth] sign-in did not finish: The sign-in link did not "
                         "match. Try again from the tray icon."),
              1u);
    EXPECT_TRUE(server.received("POST /api/desktop/token").empty());
    EXPECT_FALSE(ctl->snapshot_locked().account.has_value());
    EXPECT_FALSE(ctl->snapshot_locked().error.has_value());
}

TEST_F(SignInTest, OneSignInAtATime) {
    // A 300 ms deadline lets this sign-in end soon. The second command, sent while the first is
    // waiting, must not open another page.
    set_sign_in_timings(SignInTimings{300ms, 5ms, 2s});
    sign_in();
    sign_in();
    std::lock_guard lock(t.shell.mutex);
    EXPECT_EQ(t.shell.opened_urls.size(), 1u);
}

TEST_F(SignInTest, TheDeadlineEndsTheWait) {
    // A 200 ms deadline passes well within eventually's wait.
    set_sign_in_timings(SignInTimings{200ms, 5ms, 2s});
    testing::LogRecorder logs;
    sign_in();
    ASSERT_TRUE(eventually([&] { return !ctl->snapshot_locked().signing_in; }));
    EXPECT_EQ(logs.count("[warning zolvik_desktop_lib] [zolvik/auth] sign-in did not finish: Sign-in timed out."), 1u);
    // The listener is closed with the wait.
    auto probe = new_api_client("http://127.0.0.1", {});
    auto sent = run_task(send_request(probe, build_request(probe, "GET", callback("?x=1"))));
    ASSERT_TRUE(std::holds_alternative<HttpError>(sent));
    EXPECT_EQ(std::get<HttpError>(sent).kind, HttpError::Kind::Connect);
}

TEST_F(SignInTest, ARefusedOrUnreadableExchangeFailsAfterTheSignedInPage) {
    struct Case {
        test::Fault fault;
        std::string error;
    } cases[] = {
        {test::Fault::answer(200, R"({"token":"zvd_no_user"})"), "error decoding the answer body"},
        {test::Fault::answer(403), "The server refused this app. Check the server address."},
    };
    // Each case queues one fault for the token exchange: a 200 holding only a token, then a 403.
    // The browser has already seen the signed-in page, so the failure shows only in the log and in
    // the missing token and account.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        testing::LogRecorder logs;
        server.push_fault("POST /api/desktop/token", c.fault);
        sign_in();
        auto page = visit(opened_page());
        EXPECT_NE(page.body.find("Zolvik for Linux is signed in."), std::string::npos);
        ASSERT_TRUE(eventually([&] { return !ctl->snapshot_locked().signing_in; }));
        EXPECT_EQ(logs.count("[zolvik/auth] sign-in did not finish: " + c.error), 1u);
        EXPECT_FALSE(ctl->device_token().has_value());
        EXPECT_FALSE(ctl->snapshot_locked().account.has_value());
    }
}

TEST_F(SignInTest, TheDeviceLabelIsTheComputerNameOrMac) {
    struct Case {
        std::optional<std::string> name;
        std::string label;
    } cases[] = {
        {std::nullopt, "Mac"},
        {"", "Mac"},
        {" \t\n", "Mac"},
        {"  Lab Box \n", "Lab Box"},
        {std::string("bad\xff"), "Mac"},
    };
    // Absent, empty, whitespace-only and invalid UTF-8 names all fall back to "Mac". A real name
    // is trimmed, so "  Lab Box \n" gives "Lab Box".
    for (const auto& c : cases) {
        t.host.name = c.name;
        sign_in();
        (void)visit(opened_page());
        ASSERT_TRUE(eventually([&] { return signed_in(); }));
        // Clearing the account makes the next round's signed_in wait for the new sign-in instead
        // of passing at once.
        ctl->publish([](Snapshot& s) { s.account.reset(); });
    }
    std::vector<std::string> labels;
    for (const auto& c : cases) labels.push_back(c.label);
    std::lock_guard lock(api->mutex);
    EXPECT_EQ(api->device_labels, labels);
}

TEST_F(SignInTest, AStoreThatRefusesTheTokenStillSignsInForThisRun) {
    // Every write to the credential store fails. The token still reaches the controller, and the
    // failure is logged once at error level.
    t.credentials.fails = true;
    testing::LogRecorder logs;
    sign_in();
    (void)visit(opened_page());
    ASSERT_TRUE(eventually([&] { return signed_in(); }));
    EXPECT_EQ(ctl->device_token(), kGrantedToken);
    EXPECT_EQ(logs.count("[error zolvik_desktop_lib::auth] [zolvik/auth] could not store the token in the Keychain: "
                         "the credential store is locked"),
              1u);
}

TEST_F(SignInTest, ATokenWithoutThePrefixLastsOnlyThisRun) {
    {
        std::lock_guard lock(api->mutex);
        api->grant_token = "abc_not_a_device_token";
    }
    sign_in();
    (void)visit(opened_page());
    ASSERT_TRUE(eventually([&] { return signed_in(); }));
    EXPECT_EQ(ctl->device_token(), "abc_not_a_device_token");
    // The token is used for this run, but read_device_token finds nothing stored for this server.
    EXPECT_EQ(read_device_token(*t.app, server.base_url()), std::nullopt);
}

TEST_F(SignInTest, LogsNeverHoldTheTokenTheVerifierTheStateOrTheCode) {
    // Trace level turns on curl's own request logging, so the search below covers the most verbose
    // output.
    log::set_filter("trace");
    testing::LogRecorder logs;
    sign_in();
    auto state = opened_state();
    (void)visit(opened_page());
    ASSERT_TRUE(eventually([&] { return signed_in(); }));
    auto client = api_client_from_state(*ctl);
    ASSERT_TRUE(run_task(fetch_session(client)).ok());
    ASSERT_TRUE(run_task(create_recording(client, std::nullopt)).ok());
    (void)run_task(upload_chunk(client, test::fake_recording_id(1), 0, "bytes", "owner_secret_value"));
    run_task(revoke_token(client));
    log::set_filter("info");

    auto exchange = Json::parse(server.received("POST /api/desktop/token").at(0).body);
    std::string verifier = exchange["verifier"];
    std::string code = exchange["code"];
    // 64 characters, the length random_token(48) gives.
    ASSERT_EQ(verifier.size(), 64u);
    auto text = logs.text();
    // The trace output really ran: curl's own account of the requests is there, with the headers masked.
    EXPECT_GT(logs.count("curl: > POST /api/desktop/token"), 0u);
    EXPECT_GT(logs.count("curl: > Authorization: [sensitive]"), 0u);
    // Each secret is searched for in the whole log text, including the state taken from the opened
    // page.
    for (const std::string& secret : {std::string(kGrantedToken), verifier, code, state, std::string("owner_secret_value")}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(text.find(secret), std::string::npos);
    }
}

TEST(SignInValues, RandomTokensAndTheChallenge) {
    auto state = random_token(24);
    auto verifier = random_token(48);
    EXPECT_TRUE(std::regex_match(state, std::regex("[A-Za-z0-9_-]{32}")));
    EXPECT_TRUE(std::regex_match(verifier, std::regex("[A-Za-z0-9_-]{64}")));
    // Two draws that differ is the only check on randomness.
    EXPECT_NE(random_token(24), state);
    // SHA-256 of "abc" is ba7816bf...15ad; in URL-safe base64 without padding:
    EXPECT_EQ(pkce_challenge("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
    EXPECT_EQ(sign_in_page_url("http://h:1", 5, "s", "c"), "http://h:1/desktop/signin?port=5&state=s&challenge=c");
    SignInTimings defaults;
    // The defaults are a 300 s wait, a 100 ms poll and 5 s per connection, against the 5 s, 5 ms
    // and 2 s that the fixture sets.
    EXPECT_EQ(defaults.deadline, 300s);
    EXPECT_EQ(defaults.poll, 100ms);
    EXPECT_EQ(defaults.receive, 5s);
}

}  // namespace
}  // namespace zolvik

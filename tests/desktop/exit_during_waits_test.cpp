// The process ending, as the program ends (main returns and the exit handlers run), while a wait on the
// blocking pool would last long past it: the browser never coming back to the sign-in listener, a local
// program that never ends its line to that listener, the server holding an update download or an API
// answer. Each case runs in a child process of its own.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>

#include <gtest/gtest.h>

#include "app/update_config.h"
#include "linux/linux_update_service.h"
#include "server/api_client.h"
#include "server/sign_in.h"
#include "support/http_fetch.h"
#include "support/loopback_client.h"
#include "support/test_server/test_server.h"
#include "support/test_server/update_routes.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;

// Every wait below would give up by itself only after this: far past the exit's limit, short enough
// that a held exit shows without waiting the program's own minutes.
constexpr auto kOwnLimit = 30s;
constexpr auto kExitWithin = 5s;
constexpr const char* kTarget = "exit_during_waits_test";

// Why a child gave up before the exit it was meant to make.
enum NotWaiting { kNotStarted = 3, kNeverWaited = 4 };

Task<void> download(std::shared_ptr<platform::Updater> updater, platform::AvailableUpdate update) {
    (void)co_await updater->download(std::move(update), std::make_shared<std::atomic<bool>>(false));
}

Task<void> request(ApiClient client, HttpRequest held) { (void)co_await send_request(client, std::move(held)); }

//! A sign-in listener waiting far past the exit's limit, for the browser or for a connection's line.
std::uint16_t listener_waiting() {
    auto listener = SignInListener::bind_loopback();
    if (!listener) std::_Exit(kNotStarted);
    auto port = listener->port();
    asio::post(runtime::blocking_pool(), [listener = std::move(listener).value()]() mutable {
        (void)serve_sign_in_callback(std::move(listener), "the-state",
                                     SignInTimings{.deadline = kOwnLimit, .receive = kOwnLimit});
    });
    return port;
}

void browser_never_comes_back(test::TestServer&) {
    auto port = listener_waiting();
    // A path it answers tells that it is in its accept loop.
    auto answer = test::fetch("http://127.0.0.1:" + std::to_string(port) + "/favicon.ico");
    if (!answer.ok() || answer->status != 404) std::_Exit(kNeverWaited);
}

void a_connection_never_ends_its_line(test::TestServer&) {
    auto port = listener_waiting();
    // Never closed: the process ends with the connection open.
    auto* connection = new std::optional(test::LoopbackClient::connect(port));
    if (!*connection || !(*connection)->send("GET /callback?state=")) std::_Exit(kNotStarted);
    // Taken from the queue means the listener is reading it: it reads each connection as it accepts it.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!test::listener_has_accepted_all(port) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    if (!test::listener_has_accepted_all(port)) std::_Exit(kNeverWaited);
}

void server_holds_the_download(test::TestServer& server) {
    test::install_update_routes(server);
    server.set_fault("GET /downloads/{name}", test::Fault::held(std::make_shared<test::FaultGate>()));
    auto settings = update_feed_settings(server.base_url());
    settings.public_key = test::UpdateSigningKey::generate().public_key_text();
    static auto service = platform::make_linux_update_service(settings, make_error("not installed"));
    auto built = service->build(kOwnLimit);
    if (!built) std::_Exit(kNotStarted);
    std::shared_ptr<platform::Updater> updater = std::move(built.value());
    platform::AvailableUpdate update{"1.2.0", "0.1.4", server.base_url() + "/downloads/zolvik-1.2.0.tar.gz", "c2ln"};
    spawn(kTarget, download(updater, std::move(update)));
    if (!server.wait_for("GET /downloads/{name}", 1, 10s)) std::_Exit(kNeverWaited);
}

void server_holds_an_answer(test::TestServer& server) {
    server.add_route("GET", "/api/slow", [](const test::Request&) { return test::Response::empty(204); });
    server.set_fault("GET /api/slow", test::Fault::held(std::make_shared<test::FaultGate>()));
    auto client = new_api_client(server.base_url(), std::nullopt);
    auto held = build_request(client, "GET", server.base_url() + "/api/slow");
    set_timeout(held, std::chrono::duration_cast<std::chrono::seconds>(kOwnLimit));
    spawn(kTarget, request(client, std::move(held)));
    if (!server.wait_for("GET /api/slow", 1, 10s)) std::_Exit(kNeverWaited);
}

// Where a child notes the moment it begins to exit: the parent's run and the child's share this file
// through the environment, which the child inherits.
std::filesystem::path exit_stamp() {
    ::setenv("ZOLVIK_TEST_EXIT_STAMP",
             (std::filesystem::temp_directory_path() / ("zolvik-exit-stamp-" + std::to_string(::getpid()))).c_str(),
             0);
    return ::getenv("ZOLVIK_TEST_EXIT_STAMP");
}

using Clock = std::chrono::steady_clock;

[[noreturn]] void exit_while(void (*start_wait)(test::TestServer&)) {
    // Never destroyed: the process ends with the server still holding its side.
    auto* server = new test::TestServer;
    start_wait(*server);
    // The steady clock is the system's monotonic clock, the same in both processes.
    std::ofstream(exit_stamp()) << Clock::now().time_since_epoch().count();
    std::exit(0);
}

std::optional<Clock::time_point> read_stamp() {
    Clock::rep ticks = 0;
    if (!(std::ifstream(exit_stamp()) >> ticks)) return std::nullopt;
    return Clock::time_point(Clock::duration(ticks));
}

struct HeldWait {
    const char* name;
    void (*start_wait)(test::TestServer&);
};

void PrintTo(const HeldWait& wait, std::ostream* out) { *out << wait.name; }

const HeldWait kHeldWaits[] = {
    {"SignInListenerWithNoBrowserComingBack", browser_never_comes_back},
    {"SignInListenerReadingALineThatNeverEnds", a_connection_never_ends_its_line},
    {"UpdateDownloadTheServerHolds", server_holds_the_download},
    {"ApiRequestTheServerHolds", server_holds_an_answer},
};

// One case per test: a child runs the test from its start up to its one exit, so nothing after the exit
// runs there.
class ExitDuringWaits : public ::testing::TestWithParam<HeldWait> {};

TEST_P(ExitDuringWaits, TheProcessEndsWithinSeconds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::filesystem::remove(exit_stamp());
    EXPECT_EXIT(exit_while(GetParam().start_wait), ::testing::ExitedWithCode(0), "");
    auto ended = Clock::now();
    auto began_exit = read_stamp();
    std::filesystem::remove(exit_stamp());
    ASSERT_TRUE(began_exit) << "the child never began its exit";
    auto took = ended - *began_exit;
    EXPECT_LT(took, kExitWithin) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(HeldWaits, ExitDuringWaits, ::testing::ValuesIn(kHeldWaits),
                         [](const ::testing::TestParamInfo<HeldWait>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zolvik

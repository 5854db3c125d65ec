#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <fstream>
#include <sstream>

#include "app/commands.h"
#include "server/journal.h"
#include "server/outbox_task.h"
#include "session_fixture.h"

extern char** environ;

namespace zolvik::testing {
namespace {

constexpr const char* kChildData = "ZOLVIK_CRASH_CHILD_DATA";
constexpr const char* kChildServer = "ZOLVIK_CRASH_CHILD_SERVER";
constexpr std::uint32_t kSegmentsBeforeKill = 3;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<Entry> only_journal(const std::filesystem::path& outbox) {
    std::optional<Entry> found;
    std::error_code ignored;
    for (const auto& file : std::filesystem::directory_iterator(outbox, ignored)) {
        if (file.path().extension() != ".json") continue;
        auto entry = parse_entry(read_text(file.path()));
        if (entry.ok()) found = entry.value();
    }
    return found;
}

//! The segment files kept in a recording's folder, by number, with their bytes.
std::map<std::uint32_t, std::string> kept_segments(const std::filesystem::path& dir) {
    std::map<std::uint32_t, std::string> kept;
    std::error_code ignored;
    for (const auto& file : std::filesystem::directory_iterator(dir, ignored)) {
        auto name = file.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        kept[static_cast<std::uint32_t>(std::stoul(name))] = read_text(file.path());
    }
    return kept;
}

// The recording that gets killed: it runs as a child process of the test below, records into the data
// folder it is given with the program's own uploader, and says when enough segments are kept.
TEST(CrashChild, RecordsUntilKilled) {
    const char* data = std::getenv(kChildData);
    const char* server = std::getenv(kChildServer);
    if (!data || !server) GTEST_SKIP() << "runs only as the child process of the crash test";

    TestApp t;
    t.host.data = std::filesystem::path(data);
    FakeAudioHost audio;
    audio.add_device("Desk Mic", platform::InputConfig{kMicRate, 1, platform::SampleFormat::F32});
    t.app->audio = &audio;
    FakeScreenSource screen;
    screen.monitors = {{1, "main", {0, 0, ScreenFeeder::kScreenWidth, ScreenFeeder::kScreenHeight}, 1.0}};
    t.app->screen = &screen;
    auto env = std::make_shared<SessionEnv>();
    env->timings = fast_timings();
    t.app->session_env = env;
    Snapshot initial;
    initial.server = server;
    initial.accounts_enabled = 1;
    auto ctl = Controller::create(t.app, initial, std::string(kTestToken), std::nullopt);
    t.app->register_controller(ctl);

    MicFeeder mic(audio);
    ScreenFeeder feeder(screen);
    auto reply = dispatch_command(t.app, "start_recording", Json::object());
    ASSERT_TRUE(reply && reply->ok());
    auto outbox = std::filesystem::path(data) / "io.zolvik.desktop" / "outbox";
    auto segments = std::filesystem::path(data) / "io.zolvik.desktop" / "segments";
    // Ready once, while still recording, the journal has counted every segment kept so far. Between keeping a
    // segment and counting it this is briefly false; a count that stays short of the kept files never gets
    // here. The finish counts anew, so readiness after it proves nothing.
    bool started = false;
    bool ended = false;
    ASSERT_TRUE(eventually(
        [&] {
            if (ctl->snapshot_locked().phase != phase_byte(Phase::Recording)) {
                ended = started;
                return ended;
            }
            started = true;
            auto entry = only_journal(outbox);
            if (!entry || entry->total < kSegmentsBeforeKill) return false;
            auto kept = kept_segments(segments / entry->id);
            return !kept.empty() && kept.rbegin()->first < entry->total;
        },
        std::chrono::seconds(60)));
    ASSERT_FALSE(ended) << "the recording ended before its journal had counted every kept segment";
    std::ofstream(std::filesystem::path(data) / "ready") << "ready";
    std::this_thread::sleep_for(std::chrono::seconds(60));
    FAIL() << "the child was not killed";
}

TEST(CrashSafety, AKilledRecordingIsFinishedByTheNextStartsOutbox) {
    TestApp t;
    test::TestServer server;
    auto api = test::install_api_routes(server);
    api->tokens.insert(kTestToken);
    auto data = t.dir.path() / "data";
    std::filesystem::create_directories(data);
    // The server takes the first segment and turns the rest away for now, so the kill finds some
    // segments uploaded and some certainly still on disk.
    server.push_fault(test::kUploadRoute, test::Fault::delayed(std::chrono::milliseconds(0)));
    server.set_fault(test::kUploadRoute, test::Fault::answer(503, R"({"error":"busy"})"));

    // The recording runs in a child process of this test executable, which is then killed outright.
    std::string filter = "--gtest_filter=CrashChild.RecordsUntilKilled";
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kChildData) + "=" + data.string());
    env_text.push_back(std::string(kChildServer) + "=" + server.base_url());
    std::vector<char*> child_env;
    for (auto& e : env_text) child_env.push_back(e.data());
    child_env.push_back(nullptr);
    std::vector<char*> argv = {self.data(), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), child_env.data()), 0);
    int status = 0;
    bool exited = false;
    bool ready = eventually(
        [&] {
            exited = exited || ::waitpid(child, &status, WNOHANG) == child;
            return exited || std::filesystem::exists(data / "ready");
        },
        std::chrono::seconds(90));
    ready = ready && !exited;
    if (!exited) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ready) << "the child never counted three segments with every kept one counted";
    ASSERT_TRUE(WIFSIGNALED(status));

    // What the killed recording left: a journal still saying "disconnected" and the kept segments.
    auto outbox = data / "io.zolvik.desktop" / "outbox";
    auto left = only_journal(outbox);
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->reason, "disconnected");
    EXPECT_FALSE(left->stopped);
    ASSERT_GE(left->total, kSegmentsBeforeKill);
    // A segment's file goes once the server has it, so what is still kept is what was not uploaded. The
    // kill may fall between keeping a segment and counting it, leaving one file past the journal's total.
    auto kept = data / "io.zolvik.desktop" / "segments" / left->id;
    auto kept_bytes = kept_segments(kept);
    ASSERT_FALSE(kept_bytes.empty());
    auto total = std::max(left->total, kept_bytes.rbegin()->first + 1);
    ASSERT_LE(total, left->total + 1);
    {
        std::lock_guard lock(api->mutex);
        const auto& rec = api->recordings.at(left->id);
        for (std::uint32_t seq = 0; seq < total; ++seq) {
            EXPECT_TRUE(rec.segments.count(seq) || kept_bytes.count(seq)) << seq << " is neither on the server nor kept";
        }
    }
    server.clear_faults(test::kUploadRoute);
    std::size_t posted_before = server.received(test::kUploadRoute).size();

    // The next start's outbox finishes it.
    Snapshot initial;
    initial.server = server.base_url();
    auto ctl = Controller::create(t.app, initial, std::string(kTestToken), std::nullopt);
    t.app->register_controller(ctl);
    OutboxOptions options;
    options.pass_interval = Millis(200);
    run_task(resume_outbox(ctl, options), std::chrono::seconds(30));

    EXPECT_FALSE(only_journal(outbox).has_value());
    std::lock_guard lock(api->mutex);
    const auto& rec = api->recordings.at(left->id);
    EXPECT_EQ(rec.segments.size(), total) << "every kept segment once, a repeat replacing its first copy";
    for (std::uint32_t seq = 0; seq < total; ++seq) {
        ASSERT_TRUE(rec.segments.count(seq)) << seq;
        if (kept_bytes.count(seq)) EXPECT_TRUE(rec.segments.at(seq) == kept_bytes[seq]) << seq << " differs from its kept file";
    }
    EXPECT_FALSE(std::filesystem::exists(kept)) << "the finished recording's kept segments are deleted";
    EXPECT_EQ(server.received(test::kUploadRoute).size() - posted_before, kept_bytes.size())
        << "each kept segment is sent once";
    ASSERT_EQ(rec.stop_bodies.size(), 1u);
    EXPECT_EQ(rec.stop_bodies.front()["reason"], "disconnected");
    EXPECT_EQ(rec.stop_bodies.front()["expectedVideoChunks"], total);
}

}  // namespace
}  // namespace zolvik::testing

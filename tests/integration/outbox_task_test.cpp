#include "server/outbox_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "state/controller.h"
#include "server/device_token.h"
#include "server/journal.h"
#include "server/uploader.h"
#include "support/log_recorder.h"
#include "support/run_task.h"
#include "support/test_app.h"
#include "support/test_server/api_routes.h"
#include "support/test_server/test_server.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::eventually;

constexpr const char* kOutboxId = "rec000000001";
constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr std::uint64_t kThreeDays = 259'200'000;

std::string kept_segment_bytes(std::uint32_t seq) { return "kept-" + std::to_string(seq); }

Snapshot current_server(std::string server) {
    Snapshot snapshot;
    snapshot.server = std::move(server);
    return snapshot;
}

struct OutboxTest : ::testing::Test {
    test::TestServer server;
    std::shared_ptr<test::ApiServerState> api = test::install_api_routes(server);
    testing::TestApp t;
    std::shared_ptr<Controller> ctl = Controller::create(t.app, current_server(server.base_url()), std::string("zvd_now"),
                                                         std::nullopt);
    testing::LogRecorder logs;
    fs::path outbox = app_data_subdir(*t.app, kOutboxDir);
    fs::path segments = app_data_subdir(*t.app, kSegmentsDir) / kOutboxId;

    OutboxTest() {
        std::lock_guard lock(api->mutex);
        api->recordings[kOutboxId].id = kOutboxId;
    }

    OutboxOptions options() const {
        OutboxOptions o;
        o.pass_interval = 30ms;
        o.now_ms = [] { return kNow; };
        o.request_timeout_cap = 1000ms;
        return o;
    }

    Entry entry(std::uint32_t total, std::uint64_t created_at = kNow) const {
        auto e = new_entry(kOutboxId, server.base_url(), created_at);
        e.total = total;
        e.duration_ms = 1000ull * total;
        e.relay_owner = "own-1";
        e.reason = "user";
        return e;
    }

    //! Segments the server already got from the live uploader.
    void server_holds(std::initializer_list<std::uint32_t> seqs) {
        std::lock_guard lock(api->mutex);
        for (auto seq : seqs) api->recordings[kOutboxId].segments[seq] = kept_segment_bytes(seq);
    }

    void keep(std::initializer_list<std::uint32_t> seqs) {
        fs::create_directories(segments);
        for (auto seq : seqs) std::ofstream(segments / std::to_string(seq), std::ios::binary) << kept_segment_bytes(seq);
    }

    //! Runs one outbox task to its end.
    void run_outbox(OutboxOptions o) {
        start_session_task_once(ctl, std::move(o));
        ASSERT_TRUE(eventually([&] { return ctl->outbox_running.load() == 0; }, 10s)) << "the outbox did not end";
    }

    std::vector<std::uint32_t> posted() {
        std::vector<std::uint32_t> out;
        for (const auto& r : server.received(test::kUploadRoute))
            if (auto seq = r.query_value("seq")) out.push_back(static_cast<std::uint32_t>(std::stoul(*seq)));
        return out;
    }
    std::size_t declarations() {
        std::size_t n = 0;
        for (const auto& r : server.received(test::kUploadRoute)) n += r.query_value("commit") == "1";
        return n;
    }
    std::optional<Entry> journal() {
        auto all = load_journals(outbox);
        if (all.empty()) return std::nullopt;
        return all.front();
    }
};

TEST(OutboxOptions, AreTheProductValues) {
    OutboxOptions o;
    EXPECT_EQ(o.pass_interval, 60000ms);
    EXPECT_EQ(o.age_limit_ms, 259'200'000u);
}

TEST_F(OutboxTest, AnEmptyOutboxEndsAtOnceAndOnlyOneTaskRuns) {
    run_outbox(options());
    EXPECT_TRUE(server.received().empty());

    write_journal(outbox, entry(1));
    keep({0});
    server.set_fault(test::kUploadRoute, test::Fault::delayed(300ms));
    start_session_task_once(ctl, options());
    start_session_task_once(ctl, options());
    EXPECT_EQ(ctl->outbox_running.load(), 1);
    ASSERT_TRUE(eventually([&] { return ctl->outbox_running.load() == 0; }, 10s));
    EXPECT_EQ(posted(), (std::vector<std::uint32_t>{0}));
    EXPECT_FALSE(journal());
}

TEST_F(OutboxTest, PostsKeptSegmentsInNumberOrderThenStopsAndDeletesEverything) {
    write_journal(outbox, entry(11));
    server_holds({0, 3, 4, 5, 6, 7, 8, 9});
    keep({10, 2, 1});
    run_outbox(options());
    EXPECT_EQ(posted(), (std::vector<std::uint32_t>{1, 2, 10}));
    for (const auto& r : server.received(test::kUploadRoute))
        EXPECT_EQ(r.header("x-zolvik-relay-owner"), std::optional<std::string>("own-1"));
    auto stops = server.received(test::kStopRoute);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].header("authorization"), std::optional<std::string>("Bearer zvd_now"));
    EXPECT_EQ(stops[0].body,
              R"({"reason":"user","durationMs":11000,"expectedVideoChunks":11,"audioGaps":[],"relayOwner":"own-1"})");
    EXPECT_FALSE(journal());
    EXPECT_FALSE(fs::exists(segments));
    EXPECT_EQ(logs.count(std::string("[zolvik/outbox] ") + kOutboxId + ": finished"), 1u);
}

// A kill between keeping a segment and counting it leaves one file past the journal's total.
TEST_F(OutboxTest, AKeptSegmentPastTheTotalIsCountedInTheStop) {
    auto cut = entry(2);
    cut.reason = "disconnected";
    write_journal(outbox, cut);
    server_holds({0});
    keep({1, 2});
    // The first stop is turned away, so the next pass tells the total again after the files are gone.
    server.push_fault(test::kStopRoute, test::Fault::answer(409));
    run_outbox(options());
    EXPECT_EQ(posted(), (std::vector<std::uint32_t>{1, 2}));
    auto stops = server.received(test::kStopRoute);
    ASSERT_EQ(stops.size(), 2u);
    for (const auto& stop : stops) EXPECT_NE(stop.body.find(R"("expectedVideoChunks":3,)"), std::string::npos) << stop.body;
    EXPECT_FALSE(journal());
}

TEST_F(OutboxTest, AKeptSegmentAtTheLastNumberDoesNotWrapTheTotal) {
    write_journal(outbox, entry(2));
    server_holds({0, 1});
    keep({4294967295u});
    // Answered here: the fake server would count four billion missing segments.
    server.push_fault(test::kMissingRoute, test::Fault::answer(200, R"({"missing":[]})"));
    server.push_fault(test::kStopRoute, test::Fault::answer(200, R"({"committed":true})"));
    run_outbox(options());
    auto stops = server.received(test::kStopRoute);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_NE(stops[0].body.find(R"("expectedVideoChunks":4294967295,)"), std::string::npos) << stops[0].body;
}

// Each journal's calls carry the token of the server the recording was made on, never the current
// server's token sent to another host.
TEST_F(OutboxTest, TheTokenGoesOnlyToTheServerThatIssuedIt) {
    const std::string stored = std::string(kDeviceTokenPrefix) + "stored";
    struct Case {
        const char* name;
        bool journal_on_current_server;
        std::optional<std::string> stored_for_journal_server;
        std::optional<std::string> bearer;
    } cases[] = {
        {"the current server", true, std::nullopt, "Bearer zvd_now"},
        {"another server with its own token", false, stored, "Bearer " + stored},
        {"another server without one", false, std::nullopt, std::nullopt},
        {"another server whose stored text is no token", false, "not-a-token", std::nullopt},
    };
    auto journal_account = keychain_account(server.base_url());
    for (const auto& c : cases) {
        server.clear_received();
        {
            std::lock_guard lock(t.credentials.mutex);
            t.credentials.entries.clear();
            if (c.stored_for_journal_server)
                t.credentials.entries[{std::string(kAppIdentifier), journal_account}] = *c.stored_for_journal_server;
        }
        auto current = c.journal_on_current_server ? server.base_url() : std::string("https://zolvik.example");
        ctl->publish([&](Snapshot& s) { s.server = current; });
        write_journal(outbox, entry(1));
        keep({0});
        run_outbox(options());
        auto uploads = server.received(test::kUploadRoute);
        auto stops = server.received(test::kStopRoute);
        ASSERT_EQ(uploads.size(), 1u) << c.name;
        ASSERT_EQ(stops.size(), 1u) << c.name;
        EXPECT_EQ(uploads[0].header("authorization"), c.bearer) << c.name;
        EXPECT_EQ(stops[0].header("authorization"), c.bearer) << c.name;
    }
}

TEST_F(OutboxTest, AnExceptionInAPassStillClearsTheRunningFlag) {
    write_journal(outbox, entry(1));
    server_holds({0});
    auto o = options();
    o.live_id = [](Controller&) -> std::optional<std::string> { throw std::runtime_error("lost the live slot"); };
    start_session_task_once(ctl, o);
    EXPECT_TRUE(eventually([&] { return ctl->outbox_running.load() == 0; }, 5s)) << "the flag stayed set";
    // So a later finish can start the next task.
    run_outbox(options());
    EXPECT_FALSE(journal());
}

// A journal nobody can read is said once, kept while it is young, and given up with its segments after
// the same three days as any other.
TEST_F(OutboxTest, AnUnreadableJournalIsReportedOnceAndGivenUpAfterThreeDays) {
    constexpr const char* kBroken = "rec000000002";
    const auto file = outbox / (std::string(kBroken) + ".json");
    const auto broken_segments = app_data_subdir(*t.app, kSegmentsDir) / kBroken;
    const auto reported = std::string("[zolvik/outbox] ") + kBroken + ": the journal cannot be read";
    const auto gave_up = std::string("[zolvik/outbox] ") + kBroken + ": giving up after three days";
    struct Case {
        std::uint64_t written_at;
        bool kept;
    } cases[] = {
        {kNow - kThreeDays, true},
        {kNow - kThreeDays - 1000, false},
    };
    server_holds({0});
    for (const auto& c : cases) {
        auto reported_before = logs.count(reported);
        auto gave_up_before = logs.count(gave_up);
        fs::create_directories(outbox);
        std::ofstream(file, std::ios::binary) << R"({"id":")" << kBroken << R"(","total":)";
        fs::last_write_time(file, std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(
                                      std::chrono::milliseconds(c.written_at))));
        fs::create_directories(broken_segments);
        std::ofstream(broken_segments / "0") << "kept";
        // A readable journal of the live recording keeps the task passing several times.
        write_journal(outbox, entry(1));
        int looks = 0;
        auto o = options();
        o.live_id = [&](Controller&) { return ++looks <= 3 ? std::optional<std::string>(kOutboxId) : std::nullopt; };
        run_outbox(o);
        EXPECT_EQ(fs::exists(file), c.kept) << c.written_at;
        EXPECT_EQ(fs::exists(broken_segments), c.kept) << c.written_at;
        EXPECT_EQ(logs.count(reported) - reported_before, c.kept ? 1u : 0u) << c.written_at;
        EXPECT_EQ(logs.count(gave_up) - gave_up_before, c.kept ? 0u : 1u) << c.written_at;
    }
}

TEST_F(OutboxTest, ASegmentFailureLeavesTheRestForTheNextPass) {
    auto e = entry(4);
    write_journal(outbox, e);
    server_holds({0});
    keep({1, 2, 3});
    server.push_fault(test::kUploadRoute, test::Fault{});
    server.push_fault(test::kUploadRoute, test::Fault::answer(500));
    auto o = options();
    o.pass_interval = 400ms;
    start_session_task_once(ctl, o);

    ASSERT_TRUE(logs.wait_for(std::string("[zolvik/outbox] ") + kOutboxId + ": not yet (", 5s));
    EXPECT_FALSE(fs::exists(segments / "1"));
    EXPECT_TRUE(fs::exists(segments / "2"));
    EXPECT_TRUE(fs::exists(segments / "3"));
    EXPECT_TRUE(server.received(test::kStopRoute).empty());
    EXPECT_EQ(journal(), std::optional<Entry>(e));

    ASSERT_TRUE(eventually([&] { return ctl->outbox_running.load() == 0; }, 10s));
    EXPECT_EQ(posted(), (std::vector<std::uint32_t>{1, 2, 2, 3}));
    EXPECT_FALSE(journal());
}

// After the finish the recording's uploader may still be posting a kept segment: the outbox leaves
// that one to it instead of posting the same file beside it.
TEST_F(OutboxTest, ASegmentTheUploaderIsPostingIsNotPostedBesideIt) {
    write_journal(outbox, entry(2));
    keep({0, 1});
    server.push_fault(test::kUploadRoute, test::Fault::delayed(500ms));
    auto client = new_api_client(server.base_url(), std::string("zvd_now"));
    client.timeout_cap = 2000ms;
    auto uploader = start_uploader(client, kOutboxId, segments, {});
    spawn("test", upload_segment(uploader, 0, std::nullopt));
    ASSERT_TRUE(server.wait_for(test::kUploadRoute, 1, 5s));

    run_outbox(options());
    auto seqs = posted();
    EXPECT_EQ(std::count(seqs.begin(), seqs.end(), 0u), 1) << "segment 0 was posted twice at once";
    EXPECT_EQ(std::count(seqs.begin(), seqs.end(), 1u), 1);
    EXPECT_EQ(uploader->sets().done, (std::set<std::uint32_t>{0}));
    EXPECT_FALSE(journal());
}

TEST_F(OutboxTest, RefusedSegmentsAreDeletedAndTheStopFollows) {
    write_journal(outbox, entry(3));
    server_holds({0});  // the server had it after all; the refusal below stands for one it will not take
    keep({0, 1, 2});
    server.push_fault(test::kUploadRoute, test::Fault::answer(404));
    run_outbox(options());
    EXPECT_EQ(posted(), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(server.received(test::kStopRoute).size(), 1u);
    EXPECT_EQ(logs.count(std::string("[zolvik/outbox] ") + kOutboxId + ": segment 0 refused: "), 1u);
    EXPECT_FALSE(journal());
}

TEST_F(OutboxTest, StopAnswersDecideTheDeclaration) {
    struct Case {
        const char* name;
        std::optional<test::Fault> stop_fault;
        bool stopped_before;
        std::optional<bool> declared_before;
        bool server_has_all;  // the fake server commits when every segment is there
        std::size_t stops;
        std::size_t declares;
        bool journal_left;
    } cases[] = {
        {"committed: no declaration", std::nullopt, false, std::nullopt, true, 1, 0, false},
        {"not committed: declared in the same pass", std::nullopt, false, std::nullopt, false, 1, 1, false},
        {"409: unchanged for the next pass", test::Fault::answer(409), false, std::nullopt, true, 1, 0, true},
        // No segments: no question before the stop, whose two attempts then each open their own connection.
        {"dropped twice: unchanged", test::Fault::dropped(), false, std::nullopt, false, 2, 0, true},
        {"500: stopped, then declared", test::Fault::answer(500), false, std::nullopt, false, 1, 1, false},
        {"stopped, nothing to declare", std::nullopt, true, std::nullopt, true, 0, 0, false},
        {"stopped, still to declare", std::nullopt, true, false, false, 0, 1, false},
    };
    for (const auto& c : cases) {
        server.clear_received();
        server.clear_all_faults();
        {
            std::lock_guard lock(api->mutex);
            auto& rec = api->recordings[kOutboxId];
            rec = test::FakeRecording{};
            rec.id = kOutboxId;
            for (std::uint32_t seq = 0; seq < 2; ++seq)
                if (c.server_has_all || seq == 0) rec.segments[seq] = kept_segment_bytes(seq);
        }
        auto e = entry(c.server_has_all ? 2 : 0);
        e.stopped = c.stopped_before;
        e.declared = c.declared_before;
        write_journal(outbox, e);
        if (c.stop_fault) server.set_fault(test::kStopRoute, *c.stop_fault);
        auto o = options();
        o.pass_interval = 60s;  // one pass is all this case looks at
        auto task = spawn_abortable("test", resume_outbox(ctl, o));
        if (c.journal_left) {
            // The pass ends with the stop call; the entry must be as it was.
            ASSERT_TRUE(eventually([&] { return server.received(test::kStopRoute).size() >= c.stops; }, 5s)) << c.name;
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(journal(), std::optional<Entry>(e)) << c.name;
            task.abort();
        }
        ASSERT_TRUE(eventually([&] { return task.finished(); }, 5s)) << c.name;
        if (!c.journal_left) EXPECT_FALSE(journal()) << c.name;
        EXPECT_EQ(server.received(test::kStopRoute).size(), c.stops) << c.name;
        EXPECT_EQ(declarations(), c.declares) << c.name;
        remove_journal(outbox, kOutboxId);
    }
}

// The total the server is told must be one it can be given: only the tail that is neither on the server
// nor kept on disk is cut, holes below it stay holes. Without an answer, or asked to ask again, nothing
// is stopped; any other answer goes on to the stop, so a server that no longer knows the recording
// settles it in the same pass.
TEST_F(OutboxTest, TheStopCountsOnlySegmentsThatCanStillBeHad) {
    struct Case {
        const char* name;
        std::uint32_t total;
        std::vector<std::uint32_t> on_server;
        std::vector<std::uint32_t> kept;
        std::optional<test::Fault> upload_fault;
        std::optional<test::Fault> missing_fault;
        std::optional<unsigned> every_call;           // the status of every answer about the recording
        std::optional<std::uint32_t> stopped_with;  // nothing: no stop call
        bool finished;                              // journal and segments gone after the pass
    } cases[] = {
        {"every segment somewhere", 3, {0, 1}, {2}, std::nullopt, std::nullopt, std::nullopt, 3, true},
        {"a hole below a kept segment stays a hole", 3, {0}, {2}, std::nullopt, std::nullopt, std::nullopt, 3, false},
        // Refused in an earlier run, whose memory of it is gone.
        {"a hole below a segment on the server stays a hole", 3, {0, 2}, {}, std::nullopt, std::nullopt, std::nullopt,
         3, false},
        {"the tail that can never come is cut", 5, {0, 2}, {}, std::nullopt, std::nullopt, std::nullopt, 3, false},
        {"no segment anywhere", 2, {}, {}, std::nullopt, std::nullopt, std::nullopt, 0, true},
        {"a refusal for good still counts", 2, {0}, {1}, test::Fault::answer(404), std::nullopt, std::nullopt, 2,
         false},
        {"the server cannot say what it has", 2, {0}, {}, std::nullopt, test::Fault::answer(500), std::nullopt, 2,
         false},
        {"no answer to the question", 2, {0}, {}, std::nullopt, test::Fault::dropped(), std::nullopt, std::nullopt,
         false},
        {"the server asks to be asked again", 2, {0}, {}, std::nullopt, test::Fault::answer(409), std::nullopt,
         std::nullopt, false},
        {"the server no longer knows the recording", 2, {}, {1}, std::nullopt, std::nullopt, 404, 2, true},
        {"the recording's preview has ended", 2, {}, {}, std::nullopt, std::nullopt, 410, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_received();
        server.clear_all_faults();
        {
            std::lock_guard lock(api->mutex);
            auto& rec = api->recordings[kOutboxId];
            rec = test::FakeRecording{};
            rec.id = kOutboxId;
            for (auto seq : c.on_server) rec.segments[seq] = kept_segment_bytes(seq);
        }
        fs::remove_all(segments);
        fs::create_directories(segments);
        for (auto seq : c.kept)
            std::ofstream(segments / std::to_string(seq), std::ios::binary) << kept_segment_bytes(seq);
        auto e = entry(c.total);
        write_journal(outbox, e);
        if (c.upload_fault) server.push_fault(test::kUploadRoute, *c.upload_fault);
        if (c.missing_fault) server.set_fault(test::kMissingRoute, *c.missing_fault);
        if (c.every_call)
            for (const auto* route : {test::kUploadRoute, test::kMissingRoute, test::kStopRoute})
                server.set_fault(route, test::Fault::answer(*c.every_call));
        auto o = options();
        o.pass_interval = 60s;  // one pass is all this case looks at
        auto task = spawn_abortable("test", resume_outbox(ctl, o));
        if (c.finished) {
            ASSERT_TRUE(eventually([&] { return task.finished(); })) << "the entry waits for another pass";
        } else {
            // A stop that is due is waited for, however slow the machine; one that is not due is given a
            // moment after the question to show up wrongly.
            ASSERT_TRUE(eventually([&] {
                if (task.finished() || !server.received(test::kStopRoute).empty()) return true;
                return !c.stopped_with && !server.received(test::kMissingRoute).empty();
            }));
            std::this_thread::sleep_for(100ms);
            task.abort();
            ASSERT_TRUE(eventually([&] { return task.finished(); }));
        }
        auto stops = server.received(test::kStopRoute);
        if (c.stopped_with) {
            ASSERT_EQ(stops.size(), 1u);
            EXPECT_EQ(nlohmann::json::parse(stops.front().body)["expectedVideoChunks"], *c.stopped_with);
        } else {
            EXPECT_TRUE(stops.empty());
            EXPECT_EQ(journal(), std::optional<Entry>(e));
        }
        EXPECT_EQ(!journal(), c.finished);
        EXPECT_EQ(!fs::exists(segments), c.finished);
        remove_journal(outbox, kOutboxId);
    }
}

// A segment still kept on disk when the server is asked what it lacks can yet be sent, so it is no tail
// to cut: the total stays past it. Here it is kept after the outbox listed the directory, while the
// question is held; the first stop is turned away, so the next pass posts it and stops again.
TEST_F(OutboxTest, ASegmentKeptWhenTheServerIsAskedStaysInTheTotal) {
    write_journal(outbox, entry(3));
    server_holds({0, 1});
    auto question = std::make_shared<test::FaultGate>();
    server.push_fault(test::kMissingRoute, test::Fault::held(question));
    server.push_fault(test::kStopRoute, test::Fault::answer(409));
    start_session_task_once(ctl, options());
    ASSERT_TRUE(server.wait_for(test::kMissingRoute, 1, 5s)) << "the server was never asked";
    keep({2});
    question->open();
    ASSERT_TRUE(eventually([&] { return ctl->outbox_running.load() == 0; }, 10s)) << "the outbox did not end";

    auto stops = server.received(test::kStopRoute);
    ASSERT_EQ(stops.size(), 2u);
    for (const auto& stop : stops)
        EXPECT_EQ(nlohmann::json::parse(stop.body)["expectedVideoChunks"], 3) << "a stop cut the kept segment off";
    EXPECT_EQ(posted(), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(logs.count(std::string("[zolvik/outbox] ") + kOutboxId + ": segment 2 is neither on the server nor on disk"),
              0u);
    EXPECT_FALSE(journal());
}

TEST_F(OutboxTest, TheThreeDayLimitCountsToTheMillisecond) {
    struct Case {
        std::uint64_t created_at;
        bool worked;
    } cases[] = {
        {kNow - kThreeDays, true},
        {kNow - kThreeDays - 1, false},
        {kNow + 5000, true},  // a stamp from the future counts as age 0
    };
    const auto gave_up = std::string("[zolvik/outbox] ") + kOutboxId + ": giving up after three days";
    for (const auto& c : cases) {
        server.clear_received();
        auto lines_before = logs.count(gave_up);
        write_journal(outbox, entry(1, c.created_at));
        keep({0});
        run_outbox(options());
        EXPECT_FALSE(journal()) << c.created_at;
        EXPECT_FALSE(fs::exists(segments)) << c.created_at;
        EXPECT_EQ(posted().size(), c.worked ? 1u : 0u) << c.created_at;
        EXPECT_EQ(logs.count(gave_up) - lines_before, c.worked ? 0u : 1u) << c.created_at;
    }
}

TEST_F(OutboxTest, TheLiveRecordingsJournalIsSkippedButKeepsTheTaskPassing) {
    write_journal(outbox, entry(1));
    keep({0});
    std::atomic<bool> live{true};
    auto o = options();
    o.live_id = [&](Controller&) { return live.load() ? std::optional<std::string>(kOutboxId) : std::nullopt; };
    start_session_task_once(ctl, o);
    std::this_thread::sleep_for(150ms);  // several 30 ms passes
    EXPECT_EQ(ctl->outbox_running.load(), 1);
    EXPECT_TRUE(server.received().empty());
    EXPECT_TRUE(journal());
    live = false;
    ASSERT_TRUE(eventually([&] { return ctl->outbox_running.load() == 0; }, 5s));
    EXPECT_EQ(posted(), (std::vector<std::uint32_t>{0}));
    EXPECT_FALSE(journal());
}

}  // namespace
}  // namespace zolvik

/*
 * Drives the segment uploader against the test server's API routes. Segments given to
 * on_segment_ready are numbered and kept as files in a directory named by the upload id. They are
 * posted with no more than two in flight, retried after doubling pauses, and deleted once
 * accepted. The fixture gives each test a server with those routes, a recording entry for
 * kUploadId, a temporary directory and a log recorder. make() starts an uploader with short
 * timings, and settled() waits until nothing is pending and the expected count is numbered.
 * Outcomes are read from the uploader's done, refused and pending sets, the files left on disk,
 * the recorded posts and what the server holds.
 */
#include "server/uploader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "runtime/log.h"
#include "server/journal.h"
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
using testing::run_task;

constexpr const char* kUploadId = "rec000000001";

UploaderTimings fast_timings() {
    UploaderTimings t;
    t.first_pause = 20ms;  // pauses of 20, 40, 80, 160 ms
    // A short drain deadline and poll keep the drain tests well inside their run_task limits.
    t.drain_deadline = 3000ms;
    t.drain_poll = 5ms;
    return t;
}

// Each body names its seq and is padded with 300 bytes, so a segment stored under the wrong seq
// shows up as a wrong string.
std::string padded_segment_bytes(std::uint32_t seq) { return "segment-" + std::to_string(seq) + std::string(300, 'x'); }

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct UploaderTest : ::testing::Test {
    test::TestServer server;
    std::shared_ptr<test::ApiServerState> api = test::install_api_routes(server);
    testing::TempDir dir;
    testing::LogRecorder logs;
    // The last path component is the upload id; a directory named any other way is refused, as a
    // later test shows.
    fs::path segments = dir.path() / "segments" / kUploadId;

    UploaderTest() {
        std::lock_guard lock(api->mutex);
        // The recording is registered under kUploadId before any uploader posts to it.
        api->recordings[kUploadId].id = kUploadId;
    }

    ApiClient client() const {
        auto c = new_api_client(server.base_url(), std::string("zvd_token"));
        c.timeout_cap = 1000ms;
        return c;
    }

    std::shared_ptr<Uploader> make(UploaderTimings timings = fast_timings(), Uploader::OwnerReader owner = {}) {
        return start_uploader(client(), kUploadId, segments, std::move(owner), timings);
    }

    std::map<std::uint32_t, std::string> on_server() {
        std::lock_guard lock(api->mutex);
        return api->recordings[kUploadId].segments;
    }

    std::vector<std::uint32_t> posted_seqs() {
        std::vector<std::uint32_t> out;
        for (const auto& r : server.received(test::kUploadRoute))
            if (auto seq = r.query_value("seq")) out.push_back(static_cast<std::uint32_t>(std::stoul(*seq)));
        return out;
    }

    // next_seq counts the segments numbered so far, so reaching count with nothing pending means
    // each segment has reached an outcome.
    bool settled(const Uploader& u, std::size_t count) {
        return eventually([&] {
            auto sets = u.sets();
            return sets.pending.empty() && u.next_seq.load() >= count;
        });
    }
};

// Pins the defaults that other tests shorten. Two permits match the two-in-flight test. Four
// attempts with a 400 ms first pause give pauses of 400, 800, 1600 and 3200 ms.
TEST(UploaderTimings, AreTheProductValues) {
    UploaderTimings t;
    EXPECT_EQ(t.permits, 2u);
    EXPECT_EQ(t.attempts, 4u);
    EXPECT_EQ(t.first_pause, 400ms);
    EXPECT_EQ(t.drain_deadline, 20000ms);
    EXPECT_EQ(t.drain_poll, 100ms);
    EXPECT_EQ(t.drain_passes, 3u);
}

TEST_F(UploaderTest, NumbersKeepsPostsAndDeletesEachSegment) {
    std::mutex seen_mutex;
    std::vector<std::uint32_t> seen;
    auto uploader = make(fast_timings(), [] { return std::optional<std::string>("own-7"); });
    // This callback is replaced by the next one, so only the second may ever be called.
    install_upload_callback(*uploader, [&](std::uint32_t mark) { (void)mark; });
    install_upload_callback(*uploader, [&](std::uint32_t mark) {
        std::lock_guard lock(seen_mutex);
        seen.push_back(mark);
    });
    for (std::uint32_t seq = 0; seq < 10; ++seq) on_segment_ready(uploader, padded_segment_bytes(seq));
    ASSERT_TRUE(settled(*uploader, 10));

    auto sets = uploader->sets();
    EXPECT_EQ(sets.done, (std::set<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(sets.refused.empty());
    EXPECT_EQ(segments_left(*uploader), 0u);
    auto held = on_server();
    ASSERT_EQ(held.size(), 10u);
    for (std::uint32_t seq = 0; seq < 10; ++seq) EXPECT_EQ(held[seq], padded_segment_bytes(seq));
    EXPECT_TRUE(eventually([&] { return fs::is_empty(segments); })) << "accepted segments are deleted";
    {
        std::lock_guard lock(seen_mutex);
        // The callback gets a mark one past the segment's seq: segment 0 reports 1 and segment 9
        // reports 10.
        EXPECT_EQ(std::set<std::uint32_t>(seen.begin(), seen.end()),
                  (std::set<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
        EXPECT_EQ(seen.size(), 10u) << "the replaced callback is not called";
    }
    for (const auto& r : server.received(test::kUploadRoute)) {
        // Every post carries the owner from the reader and the video/mp4 type.
        EXPECT_EQ(r.header("x-zolvik-relay-owner"), std::optional<std::string>("own-7"));
        EXPECT_EQ(r.header("content-type"), std::optional<std::string>("video/mp4"));
    }
}

TEST_F(UploaderTest, AnswersDecideRetryRefusalOrSuccess) {
    // By the cases: 413, 404 and 429 refuse at once and keep the file. 409, a dropped connection
    // and 5xx answers are retried. Four 503s use up the four attempts and leave the segment
    // neither done nor refused, with its file still on disk.
    struct Case {
        const char* name;
        std::vector<test::Fault> faults;
        std::size_t posts;
        const char* ends_in;  // "done", "refused" or "none"
        bool file_stays;
    } cases[] = {
        {"503 four times", std::vector<test::Fault>(4, test::Fault::answer(503)), 4, "none", true},
        {"413 once", {test::Fault::answer(413)}, 1, "refused", true},
        {"404 once", {test::Fault::answer(404)}, 1, "refused", true},
        {"409 then accepted", {test::Fault::answer(409)}, 2, "done", false},
        {"dropped then accepted", {test::Fault::dropped()}, 2, "done", false},
        {"429 once", {test::Fault::answer(429)}, 1, "refused", true},
        {"500, 502, 504 then accepted",
         {test::Fault::answer(500), test::Fault::answer(502), test::Fault::answer(504)}, 4, "done", false},
    };
    for (const auto& c : cases) {
        // The server is shared by every case, so its records and faults are reset each time.
        server.clear_received();
        server.clear_all_faults();
        for (const auto& fault : c.faults) server.push_fault(test::kUploadRoute, fault);
        auto uploader = make();
        on_segment_ready(uploader, padded_segment_bytes(0));
        ASSERT_TRUE(settled(*uploader, 1)) << c.name;

        auto posts = server.received(test::kUploadRoute);
        auto sets = uploader->sets();
        std::string ends = sets.done.count(0) ? "done" : sets.refused.count(0) ? "refused" : "none";
        EXPECT_EQ(posts.size(), c.posts) << c.name;
        EXPECT_EQ(ends, c.ends_in) << c.name;
        EXPECT_EQ(fs::exists(segments / "0"), c.file_stays) << c.name;
        // Done and refused segments no longer count as left; only the exhausted one does.
        EXPECT_EQ(segments_left(*uploader), ends == "done" || ends == "refused" ? 0u : 1u) << c.name;
        if (std::string(c.name) == "503 four times") {
            // Each failed attempt is followed by its pause: 20, 40, 80 ms before the next post.
            for (std::size_t k = 0; k + 1 < posts.size(); ++k)
                EXPECT_GE(posts[k + 1].arrived - posts[k].arrived, fast_timings().first_pause * (1 << k)) << k;
        }
        std::error_code ignored;
        // Clears the kept files so the next case starts with an empty directory.
        fs::remove_all(segments, ignored);
    }
}

TEST_F(UploaderTest, AGivenUpSegmentLeavesPendingOnlyAfterTheLastPause) {
    // Debug level, so the per-attempt lines counted below are logged.
    log::set_filter("debug");
    server.set_fault(test::kUploadRoute, test::Fault::answer(503));
    auto timings = fast_timings();
    timings.first_pause = 50ms;  // 50 + 100 + 200 + 400 ms
    auto uploader = make(timings);
    auto began = std::chrono::steady_clock::now();
    on_segment_ready(uploader, padded_segment_bytes(0));
    // All four posts arrive before the last pause has run out.
    ASSERT_TRUE(server.wait_for(test::kUploadRoute, 4, 5s));
    EXPECT_FALSE(uploader->sets().pending.empty()) << "still waiting out the 400 ms after the fourth failure";
    ASSERT_TRUE(settled(*uploader, 1));
    // The sum of the four pauses is the least time before pending can empty.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 750ms);
    EXPECT_EQ(server.received(test::kUploadRoute).size(), 4u);
    EXPECT_EQ(logs.count("[zolvik/video] segment 0 attempt 3: "), 1u);
    // Puts the filter back to info for the tests that follow.
    log::set_filter("info");
}

TEST_F(UploaderTest, AtMostTwoPostsAreInFlight) {
    constexpr auto kHold = 150ms;
    // Each post is held 150 ms, so overlapping posts can be measured from their arrival times.
    server.set_fault(test::kUploadRoute, test::Fault::delayed(kHold));
    auto uploader = make();
    for (std::uint32_t seq = 0; seq < 6; ++seq) on_segment_ready(uploader, padded_segment_bytes(seq));
    ASSERT_TRUE(settled(*uploader, 6));
    EXPECT_EQ(uploader->sets().done.size(), 6u);

    auto posts = server.received(test::kUploadRoute);
    ASSERT_EQ(posts.size(), 6u);
    std::size_t most = 0;
    // For each post, counts the posts that arrived at or before it and are still inside their 150
    // ms hold; the largest count is the most in flight at once.
    for (const auto& at : posts) {
        std::size_t open = 0;
        for (const auto& other : posts)
            if (other.arrived <= at.arrived && at.arrived < other.arrived + kHold) ++open;
        most = std::max(most, open);
    }
    // Exactly two: both permits are used and never exceeded.
    EXPECT_EQ(most, 2u);
}

TEST_F(UploaderTest, ASegmentWaitingForItsTurnIsPostedFromItsKeptFile) {
    // The first two posts hold both permits until the rest of the segments are kept and waiting.
    auto gate = std::make_shared<test::FaultGate>();
    // One held fault for each permitted post; later posts meet no fault.
    server.push_fault(test::kUploadRoute, test::Fault::held(gate));
    server.push_fault(test::kUploadRoute, test::Fault::held(gate));
    auto uploader = make();
    for (std::uint32_t seq = 0; seq < 6; ++seq) on_segment_ready(uploader, padded_segment_bytes(seq));
    ASSERT_TRUE(server.wait_for(test::kUploadRoute, 2, 5s));
    // Waits until all six files are kept before any content is swapped.
    ASSERT_TRUE(eventually([&] {
        for (std::uint32_t seq = 0; seq < 6; ++seq)
            if (!fs::exists(segments / std::to_string(seq))) return false;
        return true;
    }));
    // Whichever two segments were kept first hold the permits; the other four wait.
    auto first = posted_seqs();
    ASSERT_EQ(first.size(), 2u);
    std::vector<std::uint32_t> waiting;
    for (std::uint32_t seq = 0; seq < 6; ++seq)
        if (std::find(first.begin(), first.end(), seq) == first.end()) waiting.push_back(seq);
    ASSERT_EQ(waiting.size(), 4u);
    // The last waiting segment loses its file, and the other three get new content.
    auto gone = waiting.back();
    waiting.pop_back();

    // What is on disk when a waiting segment's turn comes is what gets posted; a file gone by then
    // cannot be posted, and the segment is not counted as accepted.
    for (auto seq : waiting) {
        std::ofstream(segments / "swap", std::ios::binary) << "from-disk-" << seq;
        // Written under another name and then renamed, so the uploader never reads a half-written
        // file.
        fs::rename(segments / "swap", segments / std::to_string(seq));
    }
    fs::remove(segments / std::to_string(gone));
    // Still two posts: the gate holds both permits, so no waiting segment has gone out yet.
    ASSERT_EQ(server.received(test::kUploadRoute).size(), 2u) << "the waiting segments were posted too early";
    gate->open();

    ASSERT_TRUE(settled(*uploader, 6));
    auto held = on_server();
    for (auto seq : waiting) EXPECT_EQ(held[seq], "from-disk-" + std::to_string(seq));
    EXPECT_FALSE(held.contains(gone));
    std::set<std::uint32_t> done{0, 1, 2, 3, 4, 5};
    done.erase(gone);
    auto sets = uploader->sets();
    EXPECT_EQ(sets.done, done);
    EXPECT_TRUE(sets.refused.empty());
    // The segment whose file was removed is neither done nor refused, so it stays left.
    EXPECT_EQ(segments_left(*uploader), 1u);
    EXPECT_EQ(logs.count(fmt::format("[zolvik/video] segment {} is not posted: its kept file cannot be read", gone)), 1u);
}

TEST_F(UploaderTest, ASegmentThatCouldNotBeKeptIsStillPostedFromMemory) {
    // The directory's parent is a file, so nothing can be written below it.
    std::ofstream(dir.path() / "blocker") << "x";
    auto blocked = dir.path() / "blocker" / kUploadId;
    std::vector<std::uint32_t> seen;
    // Uses the blocked directory instead of the one make() would give.
    auto uploader = start_uploader(client(), kUploadId, blocked, {}, fast_timings());
    install_upload_callback(*uploader, [&](std::uint32_t mark) { seen.push_back(mark); });
    on_segment_ready(uploader, padded_segment_bytes(0));
    ASSERT_TRUE(settled(*uploader, 1));
    EXPECT_EQ(uploader->sets().done, (std::set<std::uint32_t>{0}));
    // A segment posted from memory still reports mark 1 to the callback.
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(logs.count("[zolvik/video] could not keep segment 0 on disk: "), 1u);
    EXPECT_EQ(on_server()[0], padded_segment_bytes(0));
}

TEST_F(UploaderTest, ADirectoryNotNamedByTheIdIsRefused) {
    auto uploader = start_uploader(client(), kUploadId, dir.path() / "segments" / "elsewhere", {}, fast_timings());
    // A directory whose name is not the id is replaced by a fixed one under the temp directory,
    // and the given one is never created.
    EXPECT_EQ(uploader->segment_dir,
              fs::temp_directory_path() / "io.zolvik.desktop-refused-segments" / "none");
    EXPECT_EQ(logs.count("[zolvik/uploader] refusing a segment directory that is not a zolvik id's"), 1u);
    EXPECT_FALSE(fs::exists(dir.path() / "segments" / "elsewhere"));
}

TEST_F(UploaderTest, KeptFilesAppearOnlyUnderTheirFinalNameWhole) {
    server.set_fault(test::kUploadRoute, test::Fault::answer(503));
    auto timings = fast_timings();
    // A single attempt against a 503 leaves the 3 MiB segment kept on disk for inspection.
    timings.attempts = 1;
    auto uploader = make(timings);
    std::string big(3 * 1024 * 1024, 'v');
    on_segment_ready(uploader, big);
    ASSERT_TRUE(settled(*uploader, 1));
    EXPECT_EQ(read_all(segments / "0"), big);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(segments)) names.push_back(entry.path().filename().string());
    // Only the final name is present; no temporary file is left beside it.
    EXPECT_EQ(names, std::vector<std::string>{"0"});
}

// Seeds the uploader directly: numbered becomes next_seq, the three sets go into uploads, and
// on_server and on_disk preset the server and the directory. questions and resent are the expected
// missing-segment queries and re-posted seqs.
struct DrainCase {
    // Set up by hand: what was numbered, what settled, what the server and the disk hold.
    std::uint32_t numbered;
    std::set<std::uint32_t> done, refused, pending_forever, on_server, on_disk;
    std::size_t questions;
    std::vector<std::uint32_t> resent;
};

TEST_F(UploaderTest, TheDrainResendsOnlyWhatIsMissingAndNotRefused) {
    // Deadline enough for two rounds of questions on a loaded machine; the case that never settles waits
    // it out.
    auto timings = fast_timings();
    DrainCase cases[] = {
        // 1 and 4 missing and kept; 3 refused: one round of re-sends, then only 3 is missing.
        {5, {0, 2}, {3}, {}, {0, 2}, {1, 3, 4}, 2, {1, 4}},
        // Only refused segments missing: the drain ends after one question.
        {3, {0, 1}, {2}, {}, {0, 1}, {2}, 1, {}},
        // Nothing numbered: nothing asked.
        {0, {}, {}, {}, {}, {}, 0, {}},
        // Uploads that never settle: the deadline passes without a question.
        {2, {0}, {}, {1}, {0}, {1}, 0, {}},
        // A missing segment whose kept file is gone: re-sent (read fails), asked three times.
        {2, {0}, {}, {}, {0}, {}, 3, {}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        server.clear_received();
        {
            std::lock_guard lock(api->mutex);
            auto& rec = api->recordings[kUploadId];
            rec.segments.clear();
            for (auto seq : c.on_server) rec.segments[seq] = padded_segment_bytes(seq);
        }
        std::error_code ignored;
        fs::remove_all(segments, ignored);
        auto uploader = make(timings);
        for (auto seq : c.on_disk) std::ofstream(segments / std::to_string(seq), std::ios::binary) << padded_segment_bytes(seq);
        // Setting next_seq and the sets by hand skips on_segment_ready, so nothing is posted
        // before the drain.
        uploader->next_seq = c.numbered;
        {
            // The sets are written under uploads_mutex, the same lock sets() reads them under.
            std::lock_guard lock(uploader->uploads_mutex);
            uploader->uploads.done = c.done;
            uploader->uploads.refused = c.refused;
            uploader->uploads.pending = c.pending_forever;
        }
        run_task(drain_uploads(uploader), 10s);
        // Re-sends of the last round are not awaited by the drain.
        eventually([&] { return uploader->sets().pending == c.pending_forever; });

        // Case 0 traced: 1, 3 and 4 are missing; 3 is refused, so 1 and 4 are re-sent; the second
        // question finds only 3 missing, which makes two questions.
        EXPECT_EQ(server.received(test::kMissingRoute).size(), c.questions) << "case " << i;
        auto resent = posted_seqs();
        std::sort(resent.begin(), resent.end());
        EXPECT_EQ(resent, c.resent) << "case " << i;
        for (auto seq : c.resent) EXPECT_EQ(on_server()[seq], padded_segment_bytes(seq)) << "case " << i;
    }
}

TEST_F(UploaderTest, ADrainEndsWhenTheMissingQuestionFails) {
    // A 500 on the missing query ends the drain after one question, with no retry.
    server.set_fault(test::kMissingRoute, test::Fault::answer(500));
    auto uploader = make();
    // One numbered segment, so the drain has something to ask about.
    uploader->next_seq = 1;
    run_task(drain_uploads(uploader), 5s);
    EXPECT_EQ(server.received(test::kMissingRoute).size(), 1u);
    EXPECT_EQ(logs.count("[zolvik/video] could not ask which segments are missing: "), 1u);
}

}  // namespace
}  // namespace zolvik

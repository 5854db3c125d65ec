/*
 * Drives a live recording end to end through the app's command dispatcher. It then checks what
 * reaches the pages, the log, the journal file and the fake server. Each fixture test runs between
 * a start() that waits for the Recording phase and a stop() that waits for the controller's slot
 * to empty. Relay events are injected through parts->relay(), and the server's record in api is
 * read only under api->mutex. A few plain tests call the journal and relay-end callbacks directly,
 * with a temporary directory in place of the outbox.
 */
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "app/commands.h"
#include "server/journal.h"
#include "session/live_session.h"
#include "session/relay_events.h"
#include "session_fixture.h"

namespace zolvik::testing {
namespace {

class LiveRecordingTest : public SessionTest {
public:
    // The feeder is built from the base fixture's screen, which already exists here because base
    // subobjects are constructed before members.
    LiveRecordingTest() : feeder(screen) {}

    ScreenFeeder feeder;

    // Returns the new recording's zolvik id, or an empty string if the snapshot holds none; EXPECT
    // rather than ASSERT, so a failed start is recorded and the caller still runs.
    std::string start() {
        auto reply = dispatch_command(t.app, "start_recording", Json::object());
        EXPECT_TRUE(reply && reply->ok());
        EXPECT_TRUE(wait_phase(Phase::Recording));
        return ctl->snapshot_locked().zolvik_id.value_or("");
    }
    // Returns only once the phase is back to 0 and the controller holds no live record, so later
    // checks see the finished state.
    void stop() {
        auto reply = dispatch_command(t.app, "stop_recording", Json::object());
        EXPECT_TRUE(reply && reply->ok());
        EXPECT_TRUE(eventually([&] { return phase() == 0 && !ctl->live(); }));
    }
    // Turns a dispatcher reply into a Result: an unknown command and a failed command both become
    // errors, the latter carrying the command's own message.
    Result<Json> call(const std::string& name, Json args) {
        auto reply = dispatch_command(t.app, name, args);
        if (!reply) return make_error("no such command");
        if (!reply->ok()) return make_error(reply->error());
        return reply->value();
    }
    //! The posts the server received to a path ending in `tail` ("/signals"), whatever recording they
    //! name.
    std::vector<test::Request> posts_ending(std::string_view tail) {
        std::vector<test::Request> posts;
        for (auto& request : server.received())
            if (request.method == "POST" && request.path.ends_with(tail)) posts.push_back(std::move(request));
        return posts;
    }
};

TEST_F(LiveRecordingTest, RelayEventsReachThePagesInOrder) {
    start();
    auto relay = parts->relay();
    relay->send(RelayFinal{"first words", 12345});
    relay->send(RelayPartial{"typing \"quoted\""});
    relay->send(RelayNotes{{{"c1", "Login fails"}, {"c2", "Slow page"}}});
    relay->send(RelayNotes{{{"c2", "Slow page"}}});
    // The second notes event replaces the first rather than adding to it, so one live note means
    // both events have been handled.
    ASSERT_TRUE(eventually([&] { return ctl->snapshot_locked().live_notes.size() == 1; }));
    // The final's payload is a JSON object with atMs and text; the partial's is a bare JSON
    // string, so its inner quotes come back escaped.
    EXPECT_EQ(t.shell.payloads_of("zolvik://transcript"),
              (std::vector<std::string>{R"({"atMs":12345,"text":"first words"})"}));
    EXPECT_EQ(t.shell.payloads_of("zolvik://partial"), (std::vector<std::string>{R"("typing \"quoted\"")"}));
    // Collects, in publishing order, the liveNotes size of each recording state that has notes;
    // the empty check skips states from before the first notes event.
    auto note_counts = [&] {
        std::vector<std::size_t> counts;
        for (const auto& s : states()) {
            if (s["phase"] == "recording" && !s["liveNotes"].empty()) counts.push_back(s["liveNotes"].size());
        }
        return counts;
    };
    // {2, 1}: one published state per notes event, first with both c1 and c2, then with c2 alone.
    EXPECT_TRUE(eventually([&] { return note_counts() == std::vector<std::size_t>{2, 1}; }));
    stop();
}

TEST_F(LiveRecordingTest, TextsAfterTheEndAreStillShownAndALateEndStopsNothing) {
    LogRecorder log;
    auto id = start();
    auto relay = parts->relay();
    // The person's stop begins first; the relay's end that follows is dropped silently.
    auto reply = dispatch_command(t.app, "stop_recording", Json::object());
    // Waiting for Finishing is what puts the relay events after the stop has begun.
    ASSERT_TRUE(eventually([&] { return ctl->current_phase() == static_cast<std::uint8_t>(Phase::Finishing); }));
    relay->send(RelayEnded{"server_cap"});
    relay->send(RelayFinal{"late words", 7});
    ASSERT_TRUE(eventually([&] { return phase() == 0 && !ctl->live(); }));
    // The late final still reaches the page as the one transcript payload, although the relay had
    // already ended.
    EXPECT_TRUE(eventually([&] { return t.shell.payloads_of("zolvik://transcript").size() == 1; }));
    // No "relay ended" line: the late end is not taken as a cause to stop.
    EXPECT_EQ(log.count("relay ended"), 0u);
    std::lock_guard lock(api->mutex);
    // Exactly one stop call reached the server, and its reason is the person's stop, not the
    // relay's server_cap.
    EXPECT_EQ(api->recordings.at(id).stop_bodies.size(), 1u);
    EXPECT_EQ(api->recordings.at(id).stop_bodies.front()["reason"], "user");
}

TEST_F(LiveRecordingTest, TheEndWarningNamesTheRawReason) {
    LogRecorder log;
    auto id = start();
    parts->relay()->send(RelayEnded{"unreachable"});
    ASSERT_TRUE(eventually([&] { return phase() == 0 && !ctl->live(); }));
    // The warning carries the relay's raw string, unreachable, although RelayEndReason below shows
    // that this string maps to disconnected as a stop reason.
    EXPECT_EQ(log.count("warning", "[zolvik/relay] " + id + ": relay ended (unreachable); stopping"), 1u);
}

// Reads the whole file into a string; a missing or empty file gives an empty string, since nothing
// is inserted into text.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(LiveRecordingTest, TheJournalFollowsTheRecordingWhileItRuns) {
    auto id = start();
    // The journal is named after the recording id and sits in the outbox directory.
    auto journal_file = outbox() / (id + ".json");
    // Waits for the uploader's sequence to reach 2; the journal's total and duration_ms are then
    // expected to catch up.
    ASSERT_TRUE(eventually([&] { return parts->uploader()->next_seq() >= 2; }));
    ASSERT_TRUE(eventually([&] {
        auto entry = parse_entry(read_file(journal_file));
        return entry.ok() && entry->total >= 2 && entry->duration_ms > 0;
    }));
    auto entry = parse_entry(read_file(journal_file)).value();
    // While the recording runs, the journal's reason is disconnected and stopped is false.
    EXPECT_EQ(entry.reason, "disconnected");
    EXPECT_FALSE(entry.stopped);
    {
        std::lock_guard lock(api->mutex);
        EXPECT_EQ(entry.relay_owner, api->recordings.at(id).relay_owner);
    }
    // Read right after report_owner with no waiting, so the journal must already be rewritten when
    // report_owner returns.
    parts->relay()->report_owner("owner_new");
    EXPECT_EQ(parse_entry(read_file(journal_file)).value().relay_owner, std::string("owner_new"));
    stop();
}

// Calls on_relay_owner directly on a journal in a temporary directory; removing the file between
// calls shows whether a call wrote it.
TEST(RelayOwnerCallback, RewritesTheJournalOnlyWhenTheOwnerChanges) {
    TempDir dir;
    auto journal = std::make_shared<JournalRecord>();
    journal->entry = new_entry("rec000000001", "http://127.0.0.1:1", 5);
    auto slot = std::make_shared<RelayOwnerSlot>();
    RelayOwnerContext context{dir.path(), slot, journal, nullptr};
    auto file = dir.path() / "rec000000001.json";

    on_relay_owner(context, "tok");
    EXPECT_EQ(slot->get(), std::string("tok"));
    ASSERT_TRUE(std::filesystem::exists(file));
    std::filesystem::remove(file);
    on_relay_owner(context, "tok");
    EXPECT_FALSE(std::filesystem::exists(file)) << "the same owner twice writes once";

    {
        std::lock_guard lock(journal->mutex);
        journal->entry.stopped = true;
    }
    // On a stopped journal the slot still takes the new owner, while the file stays unwritten and
    // the entry keeps tok.
    on_relay_owner(context, "later");
    EXPECT_EQ(slot->get(), std::string("later"));
    EXPECT_FALSE(std::filesystem::exists(file)) << "a stopped journal stays as the finish left it";
    EXPECT_EQ(journal->entry.relay_owner, std::string("tok"));
}

// raise_progress_mark keeps the highest count seen and writes the journal only when that count
// rises; duration_ms stays 0 until the start instant is set.
TEST(ProgressCallback, RaisesTheTotalAndStampsTheDuration) {
    TempDir dir;
    auto journal = std::make_shared<JournalRecord>();
    journal->entry = new_entry("rec000000002", "http://127.0.0.1:1", 5);
    auto cell = std::make_shared<StartInstantCell>();
    ProgressContext context{dir.path(), journal, cell, nullptr};
    auto file = dir.path() / "rec000000002.json";

    raise_progress_mark(context, 1);
    EXPECT_EQ(journal->entry.total, 1u);
    EXPECT_EQ(journal->entry.duration_ms, 0u) << "before the capture runs";
    // The start instant is placed 1500 ms in the past, so the next rise stamps a duration of at
    // least 1500.
    cell->set(std::chrono::steady_clock::now() - Millis(1500));
    raise_progress_mark(context, 2);
    raise_progress_mark(context, 3);
    EXPECT_EQ(journal->entry.total, 3u);
    EXPECT_GE(journal->entry.duration_ms, 1500u);
    std::filesystem::remove(file);
    // 2 is below the total of 3, so the total stays 3 and the removed file is not written again.
    raise_progress_mark(context, 2);
    EXPECT_EQ(journal->entry.total, 3u);
    EXPECT_FALSE(std::filesystem::exists(file)) << "a lower count writes nothing";
}

TEST(RelayEndReason, OnlyTheExactServerCapKeepsItsName) {
    const std::pair<const char*, const char*> cases[] = {
        {"server_cap", "server_cap"}, {"Server_cap", "disconnected"}, {"server_cap ", "disconnected"},
        {"unreachable", "disconnected"}, {"", "disconnected"},
    };
    // The match is exact: a capital S or a trailing space already falls back to disconnected, as
    // does the empty string.
    for (auto [end, reason] : cases) EXPECT_EQ(stop_reason_for_relay_end(end), reason) << end;
}

TEST_F(LiveRecordingTest, SignalAndPointerPostsCarryThePagesValues) {
    LogRecorder log;
    // Without a live recording nothing is sent, neither then nor once a recording starts; the
    // recording's own posts below are the sign that whatever these calls set off has arrived.
    ASSERT_TRUE(call("post_signal", {{"kind", "nav"}, {"tMs", 1}, {"tEndMs", 2}, {"payload", nullptr}}).ok());
    ASSERT_TRUE(call("post_pointer", {{"samples", Json::array()}}).ok());

    auto id = start();
    auto signal = call("post_signal", {{"kind", "nav"},
                                       {"tMs", 1200},
                                       {"tEndMs", 1800},
                                       {"payload", {{"changedFraction", 0.4}}}});
    ASSERT_TRUE(signal.ok());
    // A successful post_signal answers with JSON null.
    EXPECT_TRUE(signal.value().is_null());
    ASSERT_TRUE(call("post_signal", {{"kind", "x"}, {"tMs", 0}, {"tEndMs", 0}, {"payload", nullptr}}).ok());
    ASSERT_TRUE(call("post_pointer", {{"samples", Json::array()}}).ok());
    // tMs must be a non-negative whole number; -1 and 1.5 are refused by the command itself.
    EXPECT_FALSE(call("post_signal", {{"kind", "x"}, {"tMs", -1}, {"tEndMs", 0}, {"payload", nullptr}}).ok());
    EXPECT_FALSE(call("post_signal", {{"kind", "x"}, {"tMs", 1.5}, {"tEndMs", 0}, {"payload", nullptr}}).ok());

    // The server's record holds each body with its keys in alphabetical order, so these strings
    // must match it byte for byte.
    const std::string nav = R"({"kind":"nav","payload":{"changedFraction":0.4},"tEndMs":1800,"tMs":1200})";
    const std::string x = R"({"kind":"x","payload":null,"tEndMs":0,"tMs":0})";
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(api->mutex);
        auto& rec = api->recordings.at(id);
        // A multiset, so the count checks below can catch a body that was posted twice.
        std::multiset<std::string> signals(rec.signals.begin(), rec.signals.end());
        return signals.contains(nav) && signals.contains(x) && !rec.pointers.empty();
    }));
    // 2 signals and 1 pointer: only the posts made after start.
    EXPECT_EQ(posts_ending("/signals").size(), 2u);
    EXPECT_EQ(posts_ending("/pointer").size(), 1u);
    {
        std::lock_guard lock(api->mutex);
        auto& rec = api->recordings.at(id);
        std::multiset<std::string> signals(rec.signals.begin(), rec.signals.end());
        EXPECT_EQ(signals.count(nav), 1u);
        EXPECT_EQ(signals.count(x), 1u);
        // The pointer post's body is the samples batch the page sent, an empty array here.
        EXPECT_EQ(rec.pointers.front(), R"({"samples":[]})");
    }

    // Two 503s then a success: three posts, no warning. A 400: one post and, for signals, one warning.
    server.clear_received();
    server.push_fault("POST /api/zolviks/{id}/signals", test::Fault::answer(503));
    server.push_fault("POST /api/zolviks/{id}/signals", test::Fault::answer(503));
    ASSERT_TRUE(call("post_signal", {{"kind", "a"}, {"tMs", 1}, {"tEndMs", 2}, {"payload", 1}}).ok());
    // With two 503s queued, seeing 3 signal posts shows that the retries went out.
    ASSERT_TRUE(server.wait_for("POST /api/zolviks/{id}/signals", 3, std::chrono::seconds(5)));
    server.push_fault("POST /api/zolviks/{id}/signals", test::Fault::answer(400));
    server.push_fault("POST /api/zolviks/{id}/pointer", test::Fault::answer(400));
    ASSERT_TRUE(call("post_signal", {{"kind", "b"}, {"tMs", 1}, {"tEndMs", 2}, {"payload", 1}}).ok());
    ASSERT_TRUE(call("post_pointer", {{"samples", 1}}).ok());
    ASSERT_TRUE(eventually([&] { return log.count("warning", "[zolvik/signals]") == 1; }));
    // A post that is tried again goes out at once: the counts are judged once they stop rising.
    auto signal_posts = settled_value([&] { return posts_ending("/signals").size(); }, std::chrono::seconds(10));
    auto pointer_posts = settled_value([&] { return posts_ending("/pointer").size(); }, std::chrono::seconds(10));
    // 4 signal posts since clear_received: three for a (two 503s and the success) and one for b;
    // the single pointer post is the one that met its 400.
    EXPECT_EQ(signal_posts, std::optional<std::size_t>(4));
    EXPECT_EQ(pointer_posts, std::optional<std::size_t>(1));
    EXPECT_EQ(log.count("warning", "[zolvik/signals]"), 1u);
    stop();
}

TEST_F(LiveRecordingTest, FramesForTheDetectorsReasonsArePostedAndPushedLive) {
    // Without a live recording nothing happens, neither then nor once a recording starts.
    ASSERT_TRUE(call("capture_frame", {{"atMs", 5}, {"live", true}, {"reason", "baseline"}}).ok());
    auto id = start();
    // The capture holds a picture to grab.
    ASSERT_TRUE(eventually([&] {
        auto record = ctl->live();
        if (!record) return false;
        std::lock_guard lock(record->capture->latest_frame_mutex);
        return record->capture->latest_frame != nullptr;
    }));
    ASSERT_TRUE(call("capture_frame", {{"atMs", 1500}, {"live", true}, {"reason", "baseline"}}).ok());
    ASSERT_TRUE(call("capture_frame", {{"atMs", 1600}, {"live", false}, {"reason", "deixis"}}).ok());
    // Baseline with a capital B is not one of the detector's reasons, so this frame must never be
    // posted.
    ASSERT_TRUE(call("capture_frame", {{"atMs", 1700}, {"live", true}, {"reason", "Baseline"}}).ok());
    // A frame asked for last: once it is posted, the calls before it have been dealt with.
    ASSERT_TRUE(call("capture_frame", {{"atMs", 1800}, {"live", true}, {"reason", "post_change"}}).ok());
    // The multiset of tMs query values over all frame posts; a post without tMs counts as "?".
    auto posted_at = [&] {
        std::multiset<std::string> at;
        for (const auto& post : posts_ending("/frames")) at.insert(post.query_value("tMs").value_or("?"));
        return at;
    };
    const std::multiset<std::string> wanted{"1500", "1600", "1800"};
    // includes only waits for the three wanted frames; the equality check after it shows that 1700
    // and the pre-start 5 were never posted.
    EXPECT_TRUE(eventually([&] { return std::ranges::includes(posted_at(), wanted); }, std::chrono::seconds(30)));
    // Each live picture goes to the relay before its frame is posted.
    EXPECT_EQ(posted_at(), wanted);
    // Two pictures: 1500 and 1800 were asked for live, 1600 was not.
    EXPECT_EQ(parts->relay()->pictures(), 2u);
    stop();
}

// What the island's detector sends at each step of a stop. A frame needs a running capture that has not
// begun to stop; signals and pointer batches go out for as long as the record is in the controller's
// slot, since the island's flush posts what its detector still holds after the stop has begun. One
// recording is walked through the steps, each held in place, and every call carries its step's number,
// so the server's record shows which step let what through.
TEST_F(LiveRecordingTest, WhatTheDetectorSendsIsPostedOnlyUntilItsStepOfTheStop) {
    // One row per step of the stop: whether a frame, a signal and a pointer batch sent during that
    // step should reach the server.
    struct Step {
        const char* name;
        bool frame;
        bool signal;
        bool pointer;
    };
    const Step steps[] = {
        {"recording", true, true, true},
        {"the finish waits for the island's flush", false, true, true},
        {"the finish waits for the stop call", false, true, true},
        {"the finish has ended", false, false, false},
    };
    auto timings = fast_timings();
    // Far longer than the test takes: the flush ends only when the test acknowledges it.
    timings.flush_wait = std::chrono::minutes(2);
    // Set on the session environment before start(), so this recording runs with these timings.
    t.app->session_env->timings = timings;
    // The server holds the stop call until the gate opens, which keeps the finish in its
    // wait-for-the-stop-call step.
    auto stop_call = std::make_shared<test::FaultGate>();
    server.push_fault(test::kStopRoute, test::Fault::held(stop_call));
    // Opens the gate on every way out of the test, an assertion's early return included, so the
    // held stop call is released.
    struct OpenOnExit {
        std::shared_ptr<test::FaultGate> gate;
        ~OpenOnExit() { gate->open(); }
    } open_on_exit{stop_call};

    // One frame, one signal and one pointer batch, each tagged with marker as atMs, tMs or the
    // sample; an ASSERT in here returns only from the lambda.
    auto send_all = [&](std::uint64_t marker) {
        ASSERT_TRUE(call("capture_frame", {{"atMs", marker}, {"live", true}, {"reason", "post_change"}}).ok());
        ASSERT_TRUE(
            call("post_signal", {{"kind", "nav"}, {"tMs", marker}, {"tEndMs", marker}, {"payload", nullptr}}).ok());
        ASSERT_TRUE(call("post_pointer", {{"samples", Json::array({marker})}}).ok());
    };
    // Counts the flush requests pushed to the island page.
    auto flushes = [&] { return t.shell.payloads_of("zolvik://detector-flush").size(); };

    start();
    // Weak pointers, so the test itself keeps neither the record nor the capture alive for the
    // expiry wait at the end.
    std::weak_ptr<LiveSession> record = ctl->live();
    std::weak_ptr<CaptureShared> capture = ctl->live()->capture;
    // A frame to post must have arrived, or a refused frame could not be told from a missing one.
    ASSERT_TRUE(eventually([&] {
        auto shared = capture.lock();
        return shared && shared->frame_count.load() > 0;
    }));
    send_all(0);

    // Step 1 begins once the island has been asked to flush and the phase is Finishing.
    ASSERT_TRUE(call("stop_recording", Json::object()).ok());
    ASSERT_TRUE(eventually([&] { return flushes() == 1; }));
    ASSERT_EQ(phase(), static_cast<std::uint8_t>(Phase::Finishing));
    send_all(1);

    // Acknowledging the flush lets the finish go on to the stop call, which the server then holds.
    ASSERT_TRUE(call("detector_flushed", Json::object()).ok());
    ASSERT_TRUE(server.wait_for(test::kStopRoute, 1, std::chrono::seconds(30)));
    ASSERT_TRUE(ctl->live()) << "the record stays in the slot until the stop call has ended";
    send_all(2);

    // Releasing the stop call lets the finish end and empty the slot, so marker 3 is sent after
    // the finish.
    stop_call->open();
    ASSERT_TRUE(eventually([&] { return phase() == 0 && !ctl->live(); }, std::chrono::seconds(30)));
    send_all(3);

    // Every upload task holds the recording's record or its capture until its post has ended: once
    // both are gone, nothing more can reach the server.
    ASSERT_TRUE(eventually([&] { return record.expired() && capture.expired(); }, std::chrono::seconds(30)));
    // Each kind's received posts are reduced to their markers, so each step's count can be checked
    // against the table.
    std::multiset<std::uint64_t> frames, signals, pointers;
    for (const auto& r : server.received(test::kFramesRoute))
        frames.insert(std::stoull(r.query_value("tMs").value_or("")));
    for (const auto& r : server.received("POST /api/zolviks/{id}/signals"))
        signals.insert(Json::parse(r.body)["tMs"].get<std::uint64_t>());
    for (const auto& r : server.received("POST /api/zolviks/{id}/pointer"))
        pointers.insert(Json::parse(r.body)["samples"][0].get<std::uint64_t>());
    // An allowed marker must appear exactly once and a refused one not at all, so a duplicated
    // post fails too.
    for (std::uint64_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].name);
        EXPECT_EQ(frames.count(i), steps[i].frame ? 1u : 0u) << "frame";
        EXPECT_EQ(signals.count(i), steps[i].signal ? 1u : 0u) << "signal";
        EXPECT_EQ(pointers.count(i), steps[i].pointer ? 1u : 0u) << "pointer";
    }
}

}  // namespace
}  // namespace zolvik::testing

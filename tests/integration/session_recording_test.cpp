/*
 * Exercises whole recordings through the command dispatch, with fake screen, microphone, relay and
 * uploader parts against the fixture's fake API. A start passes through the countdown, starting
 * and recording phases. Any stop trigger then runs one finish that sends a single stop body with
 * its reason, clears the outbox and segment files, and opens the result page when the rules allow
 * it. Other tests cover concurrent stops, a quit in each phase, and each way a start can fail and
 * be rolled back. RecordingTest's helpers start a recording and wait for segments, read the single
 * stop body, and check whether the result page was opened.
 */
#include <filesystem>

#include "app/commands.h"
#include "server/journal.h"
#include "session/microphone.h"
#include "session/stop_on_quit.h"
#include "session_fixture.h"

namespace zolvik::testing {
namespace {

// Fails the test without stopping if the command has no reply or an error reply, and returns a
// null Json in that case. Callers can therefore compare the value without checking the reply
// first.
Json command(const AppHandle& app, const std::string& name, Json args = Json::object()) {
    auto reply = dispatch_command(app, name, args);
    EXPECT_TRUE(reply.has_value()) << name;
    EXPECT_TRUE(reply->ok()) << name << ": " << (reply->ok() ? "" : reply->error());
    return reply->ok() ? reply->value() : Json();
}

class RecordingTest : public SessionTest {
public:
    //! Starts a recording from the popover's button and waits until it runs and has produced segments.
    std::string start_and_record(std::size_t min_segments) {
        // start_recording replies with null right away; the countdown and start go on in the
        // background.
        EXPECT_TRUE(command(t.app, "start_recording").is_null());
        EXPECT_TRUE(wait_phase(Phase::Recording));
        auto id = ctl->snapshot_locked().zolvik_id.value_or("");
        EXPECT_TRUE(eventually([&] {
            auto uploader = parts->uploader();
            // next_seq is the uploader's next segment number, so reaching min_segments means that
            // many segments have been handed over.
            return uploader && uploader->next_seq() >= min_segments;
        }));
        return id;
    }

    // Expects exactly one stop call for the recording. With none, it returns an empty Json, so the
    // callers' field checks fail instead of crashing.
    Json only_stop_body(const std::string& id) {
        auto rec = recording(id);
        EXPECT_EQ(rec.stop_bodies.size(), 1u);
        return rec.stop_bodies.empty() ? Json() : Json::parse(rec.stop_bodies.front().dump());
    }

    // Matches the exact result-page URL for this recording among all URLs the shell was asked to
    // open.
    bool page_opened(const std::string& id) {
        std::lock_guard lock(t.shell.mutex);
        for (const auto& url : t.shell.opened_urls) {
            if (url == server.base_url() + "/r/" + id) return true;
        }
        return false;
    }
};

TEST_F(RecordingTest, ThePersonRecordsAndStops) {
    RelayWitness relay(server);
    parts->live_relay = true;
    parts->live_uploader = true;
    MicFeeder mic(audio);
    ScreenFeeder feeder(screen);
    // The initialization segment and two one-second segments.
    EXPECT_TRUE(command(t.app, "start_recording").is_null());
    ASSERT_TRUE(wait_phase(Phase::Recording));
    auto id = ctl->snapshot_locked().zolvik_id.value_or("");
    // Three segments are the initialisation segment plus two one-second media segments.
    ASSERT_TRUE(eventually([&] { return recording(id).segments.size() >= 3; }));
    ASSERT_TRUE(check_zolvik_id(id));
    ASSERT_TRUE(eventually([&] { return relay.audio_frames() >= 10; }));
    EXPECT_TRUE(eventually([&] { return !t.shell.payloads_of("zolvik://grid").empty(); }));
    // While recording, a journal file for the recording sits in the outbox.
    EXPECT_TRUE(std::filesystem::exists(outbox() / (id + ".json")));

    EXPECT_TRUE(command(t.app, "stop_recording").is_null());
    ASSERT_TRUE(eventually([&] { return phase() == 0 && phase_trail().back() == "idle"; }));

    EXPECT_EQ(phase_trail(), (std::vector<std::string>{"countdown", "starting", "recording", "finishing", "idle"}));
    EXPECT_EQ(countdown_trail(), (std::vector<int>{3, 2, 1}));

    auto body = only_stop_body(id);
    // The stop body's chunk count must equal the segments the server actually stored.
    auto made = body["expectedVideoChunks"].get<std::uint32_t>();
    EXPECT_GE(made, 3u);
    EXPECT_EQ(body["reason"], "user");
    EXPECT_GT(body["durationMs"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(body["audioGaps"], Json::array());
    EXPECT_TRUE(body["clickToFinishMs"].is_number());
    EXPECT_TRUE(body["clickToStopMs"].is_number());
    auto rec = recording(id);
    EXPECT_EQ(rec.segments.size(), made);
    ASSERT_FALSE(rec.segments.empty());
    EXPECT_NE(rec.segments.at(0).find("ftyp"), std::string::npos) << "the first segment initializes the stream";
    EXPECT_NE(rec.segments.at(1).find("moof"), std::string::npos);
    EXPECT_FALSE(rec.request_id.has_value());

    // A clean finish removes both the outbox entry and the local segment folder.
    EXPECT_FALSE(std::filesystem::exists(outbox() / (id + ".json")));
    EXPECT_FALSE(std::filesystem::exists(segments() / id));
    EXPECT_TRUE(page_opened(id));
    // The relay carries exactly two text messages: the start and a final one with the finish
    // timing.
    ASSERT_TRUE(eventually([&] { return relay.texts().size() == 2; }));
    EXPECT_NE(relay.texts().front().find("\"start\""), std::string::npos);
    EXPECT_NE(relay.texts().back().find("\"clickToFinishMs\""), std::string::npos);
    EXPECT_EQ(screen.stops, 1);
    EXPECT_EQ(ctl->live(), nullptr);
    EXPECT_EQ(ctl->microphone(), nullptr);

    auto flushes = t.shell.events_snapshot();
    std::size_t to_island = 0;
    // Exactly one detector flush goes to the island window, and its payload parses as a positive
    // number.
    for (const auto& e : flushes) {
        if (e.event == "zolvik://detector-flush") {
            EXPECT_EQ(e.target, "island");
            EXPECT_GT(std::stoull(e.payload), 0u);
            ++to_island;
        }
    }
    EXPECT_EQ(to_island, 1u);
    auto last = ctl->snapshot_locked();
    EXPECT_EQ(last.request, std::nullopt);
}

enum class Trigger { Person, Cap, RelayServerCap, RelayOther, SystemStop, SystemStopLong, Quit };

struct TriggerCase {
    const char* name;
    Trigger trigger;
    const char* reason;
    bool page;
};

TEST_F(RecordingTest, EachTriggerFinishesWithItsReasonAndPageRule) {
    // Only the person's stop and a system stop past the page minimum open the result page. Quit
    // sends the person's reason "user" but opens no page.
    const TriggerCase cases[] = {
        {"the person", Trigger::Person, "user", true},
        {"the cap", Trigger::Cap, "cap", false},
        {"the relay's server cap", Trigger::RelayServerCap, "server_cap", false},
        {"the relay's other end", Trigger::RelayOther, "disconnected", false},
        {"the system's stop, short", Trigger::SystemStop, "track_ended", false},
        {"the system's stop, past the page minimum", Trigger::SystemStopLong, "track_ended", true},
        {"quit", Trigger::Quit, "user", false},
    };
    MicFeeder mic(audio);
    ScreenFeeder feeder(screen);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto timings = fast_timings();
        // The system-stop case is run twice. The long run lowers the page minimum to 250 ms and
        // then waits 300 ms, so its recording is past the minimum.
        if (c.trigger == Trigger::SystemStopLong) timings.page_min_duration = Millis(250);
        t.app->session_env->timings = timings;
        {
            std::lock_guard lock(api->mutex);
            // A 450 ms cap ends the recording by itself, so the Cap trigger does nothing. The
            // other cases get a cap far beyond the test.
            api->cap_ms = c.trigger == Trigger::Cap ? 450 : 600000;
        }
        auto id = start_and_record(1);
        if (c.trigger == Trigger::SystemStopLong) std::this_thread::sleep_for(Millis(300));
        switch (c.trigger) {
            case Trigger::Person: command(t.app, "stop_recording"); break;
            case Trigger::Cap: break;
            case Trigger::RelayServerCap: parts->relay()->send(RelayEnded{"server_cap"}); break;
            // Differs from "server_cap" only in case and a trailing space. It still maps to
            // "disconnected", which shows the server-cap reason is matched exactly.
            case Trigger::RelayOther: parts->relay()->send(RelayEnded{"Server_cap "}); break;
            case Trigger::SystemStop:
            case Trigger::SystemStopLong: screen.system_stop("display gone"); break;
            case Trigger::Quit: run_task(stop_on_quit(ctl)); break;
        }
        ASSERT_TRUE(eventually([&] { return !ctl->live() && phase() == 0; }));
        auto body = only_stop_body(id);
        EXPECT_EQ(body["reason"], c.reason);
        EXPECT_EQ(page_opened(id), c.page);
        EXPECT_FALSE(std::filesystem::exists(outbox() / (id + ".json")));
    }
}

TEST_F(RecordingTest, TwoStopsAtOnceFinishOnce) {
    MicFeeder mic(audio);
    ScreenFeeder feeder(screen);
    auto id = start_and_record(1);
    command(t.app, "stop_recording");
    command(t.app, "stop_recording");
    // The command spawns its stop; the person's stop has to have begun the finish before the others
    // arrive, or a system stop fired right away may be the first.
    ASSERT_TRUE(eventually([&] { return phase() == static_cast<std::uint8_t>(Phase::Finishing); }));
    screen.system_stop("gone");
    parts->relay()->send(RelayEnded{"server_cap"});
    ASSERT_TRUE(eventually([&] { return !ctl->live() && phase() == 0; }));
    std::this_thread::sleep_for(Millis(200));
    auto body = only_stop_body(id);
    EXPECT_EQ(body["reason"], "user");
    // The relay is finished once, and "finishing" appears once in the phase trail.
    EXPECT_EQ(parts->relay()->finishes().size(), 1u);
    std::size_t finishing = 0;
    for (const auto& p : phase_trail()) finishing += p == "finishing";
    EXPECT_EQ(finishing, 1u);
}

TEST_F(RecordingTest, QuitWhileAnotherStopFinishesWaitsForThatFinish) {
    MicFeeder mic(audio);
    ScreenFeeder feeder(screen);
    auto id = start_and_record(1);
    // Hold the next upload back so the person's finish spends its drain limit.
    auto held = parts->uploader()->hold_next();
    ASSERT_TRUE(eventually([&] { return parts->uploader()->next_seq() > held; }, std::chrono::seconds(10)));
    command(t.app, "stop_recording");
    ASSERT_TRUE(eventually([&] { return phase() == static_cast<std::uint8_t>(Phase::Finishing); }));
    auto began = std::chrono::steady_clock::now();
    run_task(stop_on_quit(ctl));
    // The person's finish spends the drain's whole limit on the held segment; quit returns only after it.
    EXPECT_GE(std::chrono::steady_clock::now() - began, parts->drain_limit - Millis(200));
    EXPECT_EQ(phase(), 0);
    EXPECT_EQ(ctl->live(), nullptr);
    // The drain ran out with a segment unsent, so no stop body went out. The journal stays in the
    // outbox.
    EXPECT_TRUE(recording(id).stop_bodies.empty());
    EXPECT_TRUE(std::filesystem::exists(outbox() / (id + ".json"))) << "the held segment is left to the outbox";
}

TEST_F(RecordingTest, QuitDuringACountdownCancelsItWithoutCreatingAnything) {
    auto timings = fast_timings();
    // Each tick far longer than the bound below: a quit that waited for the countdown is plain.
    timings.countdown_tick = Millis(2000);
    t.app->session_env->timings = timings;
    command(t.app, "start_recording");
    ASSERT_TRUE(wait_phase(Phase::Countdown));
    auto began = std::chrono::steady_clock::now();
    run_task(stop_on_quit(ctl));
    EXPECT_LT(std::chrono::steady_clock::now() - began, Millis(1500)) << "quit does not wait for the countdown";
    ASSERT_TRUE(wait_phase(Phase::Idle, std::chrono::seconds(30)));
    // The quit cancels during the first tick, so only 3 was published and no create call was made.
    EXPECT_EQ(countdown_trail(), (std::vector<int>{3}));
    EXPECT_TRUE(server.received(test::kCreateRoute).empty());
    EXPECT_EQ(ctl->live(), nullptr);
}

// Quit gives a recording that is still starting a while to begin, and then finishes it as the person's
// stop without the result page; one that takes longer is left to start.
TEST_F(RecordingTest, QuitWhileStartingWaitsForTheRecordingWithinItsLimit) {
    // In the first case the 300 ms create finishes within the 2 s start wait, so quit finishes the
    // recording. In the second, quit gives up after 300 ms, while the create takes 1200 ms, and
    // the recording goes on to start.
    struct Case {
        const char* name;
        Millis create_delay;
        Millis start_wait;
        bool finished_by_quit;
    } cases[] = {
        {"starts in time", Millis(300), Millis(2000), true},
        {"starts too late", Millis(1200), Millis(300), false},
    };
    MicFeeder mic(audio);
    ScreenFeeder feeder(screen);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto timings = fast_timings();
        timings.quit_start_wait = c.start_wait;
        t.app->session_env->timings = timings;
        server.push_fault(test::kCreateRoute, test::Fault::delayed(c.create_delay));
        auto created_before = recording_count();
        command(t.app, "start_recording");
        ASSERT_TRUE(wait_phase(Phase::Starting));
        auto began = std::chrono::steady_clock::now();
        run_task(stop_on_quit(ctl));
        auto took = std::chrono::steady_clock::now() - began;
        if (c.finished_by_quit) {
            EXPECT_EQ(phase(), 0);
            EXPECT_EQ(ctl->live(), nullptr);
            auto id = ctl->snapshot_locked().zolvik_id.value_or("");
            ASSERT_EQ(recording_count(), created_before + 1);
            std::string made;
            {
                std::lock_guard lock(api->mutex);
                // Finds the recording whose first stop body has reason "user", and checks that its
                // page was not opened.
                for (const auto& [key, rec] : api->recordings)
                    if (!rec.stop_bodies.empty() && rec.stop_bodies.front()["reason"] == "user") made = key;
            }
            EXPECT_FALSE(made.empty()) << "a stop with the person's reason";
            EXPECT_FALSE(page_opened(made));
        } else {
            EXPECT_GE(took, c.start_wait);
            // Quit returned after its start wait but before the create delay had passed, and the
            // session is still mid-start.
            EXPECT_LT(took, c.create_delay);
            EXPECT_NE(phase(), 0);
            // It goes on to record; the person stops it as usual.
            ASSERT_TRUE(wait_phase(Phase::Recording));
            command(t.app, "stop_recording");
            ASSERT_TRUE(wait_phase(Phase::Idle));
        }
    }
}

// A stop other than the cap's own ends the cap timer at once, so it no longer holds the recording.
TEST_F(RecordingTest, AnotherStopAbortsTheCapTimer) {
    {
        std::lock_guard lock(api->mutex);
        api->cap_ms = 60000;
    }
    MicFeeder mic(audio);
    ScreenFeeder feeder(screen);
    start_and_record(1);
    // A weak pointer, so the test itself does not keep the finished recording alive.
    std::weak_ptr<LiveSession> record = ctl->live();
    ASSERT_FALSE(record.expired());
    command(t.app, "stop_recording");
    ASSERT_TRUE(wait_phase(Phase::Idle));
    // After a person's stop, nothing may still hold the session, including a cap timer set 60 s
    // out.
    EXPECT_TRUE(eventually([&] { return record.expired(); }, std::chrono::seconds(3)))
        << "something still holds the finished recording";
}

struct FailureCase {
    const char* name;
    std::function<void(RecordingTest&)> arrange;
    // An empty expected error means any error text is accepted, which is used for the 401 case.
    std::function<std::string(RecordingTest&)> expected_error;
    // created says whether the server saw a create call. withdrawn says whether it was deleted
    // again with a relay finish that carries no result.
    bool created;
    bool withdrawn;
};

TEST_F(RecordingTest, EachStartFailureEndsFailedAndUndoesTheStart) {
    const FailureCase cases[] = {
        {"the microphone cannot open",
         [](RecordingTest& f) { f.audio.fail_build(std::string("device busy")); },
         [](RecordingTest&) { return microphone_error_text("device busy"); }, false, false},
        {"the create call is refused with 401",
         [](RecordingTest& f) {
             std::lock_guard lock(f.api->mutex);
             f.api->tokens.clear();
         },
         [](RecordingTest&) { return std::string(); }, false, false},
        {"the server's id is not a recording id",
         [](RecordingTest& f) {
             f.server.push_fault("POST /api/zolviks",
                                 test::Fault::answer(201, R"({"id":"not/an/id!","capMs":1000,"wsAudioPath":"/a","relayOwner":null})"));
         },
         [](RecordingTest&) {
             return std::string("The server answered with something Zolvik does not recognise. Nothing was recorded.");
         },
         false, false},
        {"the capture is refused",
         [](RecordingTest& f) { f.screen.start_error = "the display is busy"; },
         [](RecordingTest&) {
             return std::string("Zolvik can't see your screen (the display is busy). Allow it to read the X display, "
                                "then reopen Zolvik.");
         },
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous case's arrangement: the microphone builds again, the capture is
        // allowed, and the token is both accepted by the server and held by the controller.
        audio.fail_build(std::nullopt);
        screen.start_error.reset();
        {
            std::lock_guard lock(api->mutex);
            api->tokens.insert(kTestToken);
        }
        ctl->set_device_token(std::string(kTestToken));
        // A failed phase from the case before goes back to idle, as the popover's dismissal does.
        command(t.app, "dismiss");
        ASSERT_EQ(phase(), 0);
        auto before = recording_count();
        server.clear_received();
        c.arrange(*this);

        command(t.app, "start_recording");
        ASSERT_TRUE(wait_phase(Phase::Failed));
        auto snapshot = ctl->snapshot_locked();
        auto expected = c.expected_error(*this);
        if (!expected.empty()) {
            EXPECT_EQ(snapshot.error, expected);
        }
        EXPECT_TRUE(snapshot.error.has_value());
        EXPECT_EQ(snapshot.zolvik_id, std::nullopt);
        EXPECT_EQ(snapshot.url, std::nullopt);
        EXPECT_EQ(recording_count() - before, c.created ? 1u : 0u);
        EXPECT_EQ(server.received("DELETE /api/zolviks/{id}").size(), c.withdrawn ? 1u : 0u);
        // A rolled-back start leaves no journal in the outbox, whether or not the outbox folder
        // exists.
        EXPECT_TRUE(!std::filesystem::exists(outbox()) || std::filesystem::is_empty(outbox()));
        EXPECT_TRUE(eventually([&] { return ctl->microphone() == nullptr; }));
        if (c.withdrawn) {
            ASSERT_EQ(parts->relay()->finishes().size(), 1u);
            EXPECT_FALSE(parts->relay()->finishes().front().has_value());
        }
    }
    // Only the create-call case clears the token, and it is restored at the top of every case, so
    // the token is set again at the end.
    EXPECT_EQ(ctl->device_token(), std::string(kTestToken));
}

TEST_F(RecordingTest, A401OnCreateForgetsTheDeviceToken) {
    {
        std::lock_guard lock(api->mutex);
        api->tokens.clear();
    }
    command(t.app, "start_recording");
    ASSERT_TRUE(wait_phase(Phase::Failed));
    // A 401 on the create call drops the device token. The one POST shows the call is not retried.
    EXPECT_EQ(ctl->device_token(), std::nullopt);
    EXPECT_TRUE(server.received("POST /api/zolviks").size() == 1);
}

TEST_F(RecordingTest, AMicrophoneFailureKeepsTheCountdownAtThree) {
    audio.fail_build(std::string("device busy"));
    command(t.app, "start_recording");
    ASSERT_TRUE(wait_phase(Phase::Failed));
    // The countdown never ticked: the microphone failed before the first tick, and no create call
    // was made.
    EXPECT_EQ(ctl->snapshot_locked().countdown, 3);
    EXPECT_TRUE(server.received("POST /api/zolviks").empty());
}

}  // namespace
}  // namespace zolvik::testing

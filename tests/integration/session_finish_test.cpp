#include <filesystem>

#include "app/commands.h"
#include "session_fixture.h"

namespace zolvik::testing {
namespace {

using namespace std::chrono_literals;

class FinishTest : public SessionTest {
public:
    void command(const std::string& name) {
        auto reply = dispatch_command(t.app, name, Json::object());
        ASSERT_TRUE(reply.has_value()) << name;
        EXPECT_TRUE(reply->ok()) << name;
    }

    //! Starts from the popover's button and waits until the recording runs and has a segment.
    std::string record() {
        command("start_recording");
        EXPECT_TRUE(wait_phase(Phase::Recording));
        EXPECT_TRUE(eventually([&] {
            auto uploader = parts->uploader();
            return uploader && uploader->next_seq() >= 1;
        }));
        return ctl->snapshot_locked().zolvik_id.value_or("");
    }

    std::size_t flush_requests() {
        std::size_t n = 0;
        for (const auto& e : t.shell.events_snapshot()) n += e.event == "zolvik://detector-flush";
        return n;
    }

    // The finish's own stop call carries the click timings; the outbox's never does.
    std::pair<std::size_t, std::size_t> stops_by_finish_and_outbox() {
        std::size_t finish = 0, outbox = 0;
        for (const auto& r : server.received(test::kStopRoute))
            (r.body.find("clickToFinishMs") != std::string::npos ? finish : outbox) += 1;
        return {finish, outbox};
    }
    std::size_t declarations() {
        std::size_t n = 0;
        for (const auto& r : server.received(test::kUploadRoute)) n += r.query_value("commit") == "1";
        return n;
    }
};

// What the finish does with the stop answer and the declaration, and what it leaves to the outbox.
TEST_F(FinishTest, TheStopAnswerAndTheDeclarationDecideWhatIsLeft) {
    struct Case {
        const char* name;
        std::optional<test::Fault> stop;
        std::optional<test::Fault> declaration;
        std::size_t finish_declarations;
        bool left_to_outbox;
        std::size_t outbox_stops;
        std::size_t outbox_declarations;
    };
    const auto not_committed = test::Fault::answer(200, R"({"committed":false})");
    const Case cases[] = {
        {"the stop call fails", test::Fault::answer(500), std::nullopt, 0, true, 1, 0},
        {"not committed, declaration to retry", not_committed, test::Fault::answer(409), 1, true, 0, 1},
        {"not committed, declaration refused", not_committed, test::Fault::answer(413), 1, false, 0, 0},
        {"not committed, declaration accepted", not_committed, std::nullopt, 1, false, 0, 0},
        {"committed", std::nullopt, std::nullopt, 0, false, 0, 0},
    };
    MicFeeder mic(audio);
    ScreenFeeder feeder(screen);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_received();
        auto id = record();
        auto journal = outbox() / (id + ".json");
        // The answer waits a moment, so the declaration's fault is in place before the finish asks;
        // every segment post has ended by then (the finish drains them first).
        auto stop = c.stop.value_or(test::Fault::delayed(0ms));
        stop.delay = 300ms;
        server.push_fault(test::kStopRoute, stop);
        command("stop_recording");
        ASSERT_TRUE(server.wait_for(test::kStopRoute, 1, 5s));
        if (c.declaration) server.push_fault(test::kUploadRoute, *c.declaration);

        ASSERT_TRUE(wait_phase(Phase::Idle));
        if (!c.left_to_outbox) {
            EXPECT_FALSE(std::filesystem::exists(journal));
            EXPECT_EQ(ctl->outbox_running.load(), 0) << "nothing was left for the outbox";
        }
        // The outbox finishes what was left; the journal it started from shows in the calls it makes.
        ASSERT_TRUE(eventually([&] { return ctl->outbox_running.load() == 0 && !std::filesystem::exists(journal); }, 10s));
        auto [finish_stops, outbox_stops] = stops_by_finish_and_outbox();
        EXPECT_EQ(finish_stops, 1u);
        EXPECT_EQ(outbox_stops, c.outbox_stops);
        EXPECT_EQ(declarations(), c.finish_declarations + c.outbox_declarations);
        EXPECT_FALSE(std::filesystem::exists(segments() / id));
    }
}

// The island acknowledges the flush with `detector_flushed`; without it the finish waits its full limit.
TEST_F(FinishTest, TheIslandsAcknowledgementEndsTheFlushWait) {
    auto timings = fast_timings();
    // Far longer than an acknowledged finish takes on a loaded machine, so the two are told apart.
    timings.flush_wait = 5000ms;
    t.app->session_env->timings = timings;
    struct Case {
        bool acknowledged;
    } cases[] = {{true}, {false}};
    MicFeeder mic(audio);
    ScreenFeeder feeder(screen);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.acknowledged);
        record();
        auto flushes = flush_requests();
        auto began = std::chrono::steady_clock::now();
        command("stop_recording");
        ASSERT_TRUE(eventually([&] { return flush_requests() > flushes; }));
        if (c.acknowledged) command("detector_flushed");
        ASSERT_TRUE(wait_phase(Phase::Idle, std::chrono::seconds(30)));
        auto took = std::chrono::steady_clock::now() - began;
        if (c.acknowledged)
            EXPECT_LT(took, timings.flush_wait);
        else
            EXPECT_GE(took, timings.flush_wait);
    }
    // An acknowledgement with no recording is ignored.
    command("detector_flushed");
    EXPECT_EQ(phase(), 0);
}

}  // namespace
}  // namespace zolvik::testing

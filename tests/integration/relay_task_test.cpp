#include "server/relay_task.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/ip/tcp.hpp>

#include "runtime/json.h"
#include "runtime/log.h"
#include "support/log_recorder.h"
#include "support/relay_event_taker.h"
#include "support/relay_test_options.h"
#include "support/run_task.h"
#include "support/test_server/relay_routes.h"
#include "support/test_server/test_server.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using test::RelayCue;
using test::TestRelay;
using testing::fast_relay_options;
using testing::relay_events_until_closed;
using testing::run_task;

std::uint32_t frame_ms(const std::string& frame) {
    std::uint32_t ms = 0;
    for (int i = 0; i < 4; ++i) ms |= static_cast<std::uint32_t>(static_cast<unsigned char>(frame[5 + i])) << (8 * i);
    return ms;
}

RelayPcm pcm(std::uint64_t ms) { return RelayPcm{std::vector<std::int16_t>(480, static_cast<std::int16_t>(ms)), ms}; }

Json parsed(const std::string& text) { return Json::parse(text); }

struct RelayTaskTest : ::testing::Test {
    test::TestServer server;
    TestRelay relay{server};
    std::shared_ptr<Channel<RelayEvent>> events = std::make_shared<Channel<RelayEvent>>();
    testing::LogRecorder logs;

    std::string address() const { return relay_url(server.base_url(), "/relay/AbCdEf012345"); }

    RelayHandle start(RelayOptions options = fast_relay_options(300ms), std::optional<std::string> owner = std::nullopt,
                      RelayShared::OwnerCallback on_owner = {}) {
        return start_relay(address(), events, std::move(owner), std::move(on_owner), std::move(options));
    }

    //! Every event until the task ends (it closes the channel then).
    std::vector<RelayEvent> events_until_end(std::chrono::milliseconds limit = 10s) {
        auto channel = events;
        return run_task(
            [channel]() -> Task<std::vector<RelayEvent>> {
                std::vector<RelayEvent> out;
                while (auto event = co_await channel->recv()) out.push_back(std::move(*event));
                co_return out;
            }(),
            limit);
    }

    bool wait_connections(std::size_t count, std::size_t messages_on_last = 1, std::chrono::milliseconds limit = 5s) {
        return relay.wait_until(
            [&](const auto& all) { return all.size() >= count && all[count - 1].messages.size() >= messages_on_last; },
            limit);
    }

    //! Starts with a steady 400 ms back-off, connects, then loses the connection after the first frame
    //! while the relay refuses new ones; returns once the first reconnect has failed.
    void start_into_outage(RelayHandle& handle) {
        auto options = fast_relay_options(300ms);
        options.timings.backoff = std::vector<Millis>(7, 400ms);
        handle = start(options);
        ASSERT_TRUE(wait_connections(1));
        server.set_fault(TestRelay::kRoute, test::Fault::answer(503));
        relay.add_cue(RelayCue{.connection = 0, .after_binary = 1, .drop = true});
        push(handle, pcm(0));
        ASSERT_TRUE(logs.wait_for("connect failed", 5s, 1));
    }

    void push(const RelayHandle& handle, RelayItem item) {
        EXPECT_TRUE(run_task(relay_send_timeout(handle, std::move(item)), 5s));
    }
};

TEST(RelayTimings, AreTheProductValues) {
    RelayTimings t;
    EXPECT_EQ(t.queue_capacity, 512u);
    EXPECT_EQ(t.pending_limit, 1000u);
    EXPECT_EQ(t.connect_deadline, 5000ms);
    EXPECT_EQ(t.send_deadline, 5000ms);
    EXPECT_EQ(t.backoff, (std::vector<Millis>{250ms, 500ms, 1000ms, 2000ms, 3000ms, 4000ms, 4500ms}));
    EXPECT_EQ(t.steady_connection, 1000ms);
    EXPECT_EQ(t.linger, 1500ms);
    EXPECT_EQ(t.hand_over_deadline, 2000ms);
    EXPECT_EQ(t.inbound_limit, 256u);
    EXPECT_EQ(t.event_limit, 256u);
}

TEST_F(RelayTaskTest, BacksOffThroughTheTableAndTheEighthFailureEndsUnreachable) {
    server.set_fault(TestRelay::kRoute, test::Fault::answer(503));
    auto options = fast_relay_options(300ms);
    // Short and long waits in turn, so a wait taken from the wrong row, or one length for every row, is
    // told apart however slowly the machine answers.
    options.timings.backoff = {50ms, 700ms, 50ms, 700ms, 50ms, 700ms, 50ms};
    auto handle = start(options);

    auto got = events_until_end();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], RelayEvent{RelayEnded{"unreachable"}});

    auto failures = logs.matching("[zolvik/relay] connect failed: ");
    ASSERT_EQ(failures.size(), 8u);
    EXPECT_EQ(server.received(TestRelay::kRoute).size(), 8u);
    EXPECT_NE(failures[0].text.find("warn"), std::string::npos);
    for (std::size_t i = 0; i + 1 < failures.size(); ++i) {
        auto gap = failures[i + 1].at - failures[i].at;
        auto wanted = options.timings.backoff[i];
        EXPECT_GE(gap, wanted) << "wait " << i;
        if (wanted < 700ms) EXPECT_LT(gap, 700ms) << "wait " << i;
    }
    EXPECT_FALSE(run_task(relay_send_timeout(handle, RelayFinish{}), 1s)) << "an ended task takes nothing";
}

TEST_F(RelayTaskTest, ServerCloseCodesEndTheRelayOrReconnect) {
    struct Case {
        std::optional<std::uint16_t> code;  // none: the socket is cut
        const char* reason;
        bool ends;
    } cases[] = {
        {4001, "server_cap", true}, {1000, "", true},  {1008, "policy", true},
        {1001, "going away", false}, {4000, "other", false}, {std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        test::TestServer own_server;
        TestRelay own_relay(own_server);
        auto channel = std::make_shared<Channel<RelayEvent>>();
        RelayCue cue;
        cue.connection = 0;
        cue.after_type = "start";
        if (c.code)
            cue.close = std::make_pair(*c.code, std::string(c.reason));
        else
            cue.drop = true;
        own_relay.add_cue(cue);
        auto name = std::to_string(c.code.value_or(0));
        auto handle = start_relay(relay_url(own_server.base_url(), "/relay/AbCdEf012345"), channel, std::nullopt, {},
                                  fast_relay_options(300ms));

        if (!c.ends) {
            ASSERT_TRUE(own_relay.wait_until(
                [](const auto& all) { return all.size() >= 2 && !all[1].messages.empty(); }, 5s))
                << name;
            EXPECT_EQ(parsed(own_relay.connections()[1].texts()[0])["audioRecovery"], true) << name;
            EXPECT_TRUE(run_task(relay_send_timeout(handle, RelayFinish{}), 5s));
        }
        auto got = relay_events_until_closed(channel, 30s);
        if (c.ends) {
            ASSERT_EQ(got.size(), 1u) << name;
            EXPECT_EQ(got[0], RelayEvent{RelayEnded{c.reason}}) << name;
            EXPECT_EQ(own_relay.connections().size(), 1u) << name;
            EXPECT_EQ(logs.count("[zolvik/relay] closed by server: " + name + " " + c.reason), 1u) << name;
        } else {
            EXPECT_TRUE(got.empty()) << name;
            EXPECT_EQ(own_relay.connections().size(), 2u) << name;
        }
    }
}

TEST_F(RelayTaskTest, AfterAnOutageTheNewest1000FramesFollowTheNewStart) {
    // Attempts enough that the relay is still trying once a slow machine has pushed every frame.
    auto options = fast_relay_options(300ms);
    options.timings.backoff = std::vector<Millis>(40, 100ms);
    auto handle = start(options);
    ASSERT_TRUE(wait_connections(1));
    EXPECT_EQ(relay.connections()[0].target, "/relay/AbCdEf012345?pcm_spool=1");
    EXPECT_EQ(parsed(relay.connections()[0].texts()[0])["audioRecovery"], false);

    // Refuse every new connection, then break the live one with the first frame.
    server.set_fault(TestRelay::kRoute, test::Fault::answer(503));
    relay.add_cue(RelayCue{.connection = 0, .after_binary = 1, .drop = true});
    push(handle, pcm(0));
    ASSERT_TRUE(logs.wait_for("connect failed", 5s, 1));

    for (std::uint64_t ms = 1; ms <= 1200; ++ms) {
        push(handle, pcm(ms));
        if (ms == 600) push(handle, RelayRaw{"jpeg bytes"});
    }
    // Two more failed attempts: a whole wait has passed since the last push, so the queue is empty.
    auto failed = logs.count("connect failed");
    ASSERT_TRUE(logs.wait_for("connect failed", 5s, failed + 2));
    server.clear_faults(TestRelay::kRoute);

    ASSERT_TRUE(wait_connections(2, 1001));
    auto second = relay.connections()[1];
    ASSERT_FALSE(second.messages[0].binary);
    auto start_text = parsed(second.messages[0].data);
    EXPECT_EQ(start_text["type"], "start");
    EXPECT_EQ(start_text["audioRecovery"], true);
    auto frames = second.binaries();
    ASSERT_EQ(frames.size(), 1000u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].size(), 969u);
        ASSERT_EQ(frames[i][4], '\x02') << "only audio is kept while disconnected";
        ASSERT_EQ(frame_ms(frames[i]), 201 + i);
    }
    push(handle, RelayFinish{});
    EXPECT_TRUE(events_until_end().empty());
}

TEST_F(RelayTaskTest, AFinishDuringAnOutageIsSentAfterTheReconnectWithoutReading) {
    RelayHandle handle;
    ASSERT_NO_FATAL_FAILURE(start_into_outage(handle));
    // All of this lands within the first 400 ms wait, so the next attempt is the one that succeeds.
    push(handle, pcm(1));
    push(handle, pcm(2));
    push(handle, RelayFinish{777});
    // Whatever the relay says now is not read.
    relay.add_cue(RelayCue{.connection = 1, .after_type = "finish", .send = {test::final_message("unread", 9)}});
    server.clear_faults(TestRelay::kRoute);

    EXPECT_TRUE(events_until_end().empty());
    ASSERT_TRUE(relay.wait_until([](const auto& all) { return all.size() == 2 && all[1].ended; }, 5s));
    EXPECT_EQ(logs.count("connect failed"), 1u);
    auto second = relay.connections()[1];
    ASSERT_EQ(second.messages.size(), 4u);
    EXPECT_EQ(parsed(second.messages[0].data)["audioRecovery"], true);
    EXPECT_EQ(frame_ms(second.messages[1].data), 1u);
    EXPECT_EQ(frame_ms(second.messages[2].data), 2u);
    EXPECT_EQ(second.messages[3].data, R"({"clickToFinishMs":777,"type":"finish"})");
    EXPECT_EQ(second.client_close_code, std::optional<std::uint16_t>(1000));
}

TEST_F(RelayTaskTest, AFinishDuringAnOutageEndsUnreachableWhenTheNextAttemptFails) {
    RelayHandle handle;
    ASSERT_NO_FATAL_FAILURE(start_into_outage(handle));
    push(handle, RelayFinish{});

    auto got = events_until_end();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], RelayEvent{RelayEnded{"unreachable"}});
    EXPECT_EQ(logs.count("connect failed"), 2u);
}

TEST_F(RelayTaskTest, TheLingerPassesALateFinalButNotOneAfterIt) {
    auto handle = start();
    ASSERT_TRUE(wait_connections(1));
    relay.add_cue(RelayCue{.after_type = "finish", .delay = 50ms, .send = {test::final_message("late", 4200)}});
    relay.add_cue(RelayCue{.after_type = "finish", .delay = 900ms, .send = {test::final_message("too late", 4300)}});
    push(handle, RelayFinish{12});

    auto got = events_until_end();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (RelayEvent{RelayFinal{"late", 4200}}));
    ASSERT_TRUE(relay.wait_until([](const auto& all) { return all[0].ended; }, 5s));
    EXPECT_EQ(relay.connections()[0].texts().back(), R"({"clickToFinishMs":12,"type":"finish"})");
    EXPECT_EQ(relay.connections()[0].client_close_code, std::optional<std::uint16_t>(1000));
}

TEST_F(RelayTaskTest, DroppingEveryHandleFinishesWithoutAClickTime) {
    {
        auto handle = start();
        ASSERT_TRUE(wait_connections(1));
        push_relay_item(handle, pcm(5));
        push_relay_item(handle, RelayRaw{"pic"});
    }
    EXPECT_TRUE(events_until_end().empty());
    ASSERT_TRUE(relay.wait_until([](const auto& all) { return all[0].ended; }, 5s));
    auto only = relay.connections()[0];
    ASSERT_EQ(only.messages.size(), 4u);
    EXPECT_EQ(frame_ms(only.messages[1].data), 5u);
    EXPECT_EQ(only.messages[2].data, std::string("ZLVK\x01pic", 8));
    EXPECT_EQ(only.messages[3].data, R"({"type":"finish"})");
}

TEST_F(RelayTaskTest, ServerMessagesReachTheRecordingAndTheOwnerSurvivesAReconnect) {
    std::mutex seen_mutex;
    std::vector<std::string> seen;
    relay.add_cue(RelayCue{.connection = 0,
                           .after_type = "start",
                           .send = {test::relay_owner_message("own-1"), test::partial_message("hel"),
                                    test::card_message("add", "c1", "Fix it", "bug", 2),
                                    R"({"type":"error","message":"slow down"})", test::final_message("hello", 1500)},
                           .close = std::make_pair(std::uint16_t{1001}, std::string("restart"))});
    auto handle = start(fast_relay_options(300ms), std::string("own-0"), [&](const std::string& token) {
        std::lock_guard lock(seen_mutex);
        seen.push_back(token);
    });
    ASSERT_TRUE(wait_connections(2));
    auto all = relay.connections();
    EXPECT_EQ(parsed(all[0].texts()[0])["relayOwner"], "own-0");
    EXPECT_EQ(parsed(all[1].texts()[0])["relayOwner"], "own-1");
    EXPECT_EQ(run_task(current_owner(handle), 5s), std::optional<std::string>("own-1"));
    push(handle, RelayFinish{});

    auto got = events_until_end();
    std::vector<LiveNote> notes{{"c1", "Fix it"}};
    EXPECT_EQ(got, (std::vector<RelayEvent>{RelayPartial{"hel"}, RelayNotes{notes}, RelayFinal{"hello", 1500}}));
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"own-1"}));
    EXPECT_EQ(logs.count(R"([zolvik/relay] {"type":"error","message":"slow down"})"), 1u);
}

TEST_F(RelayTaskTest, ALatePictureIsGivenUpWithoutLosingTheConnection) {
    auto options = fast_relay_options(300ms);
    options.timings.send_deadline = 300ms;
    // The relay stops reading long enough for the picture's send to run out of time.
    relay.add_cue(RelayCue{.connection = 0, .after_binary = 1, .pause_reading = 1500ms});
    auto handle = start(options);
    ASSERT_TRUE(wait_connections(1));
    push(handle, pcm(0));
    // Far more than the socket buffers hold while nobody reads.
    const std::string picture(32u << 20, 'j');
    push(handle, RelayRaw{picture});
    // The picture, begun before its time ran out, arrives whole once the relay reads again ...
    ASSERT_TRUE(wait_connections(1, 3, 10s)) << relay.connections().size() << " connections";
    // ... and the same connection carries on.
    push(handle, pcm(1));
    ASSERT_TRUE(wait_connections(1, 4, 5s));
    push(handle, RelayFinish{});
    EXPECT_TRUE(events_until_end().empty());
    auto all = relay.connections();
    ASSERT_EQ(all.size(), 1u);
    auto frames = all[0].binaries();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frame_ms(frames[0]), 0u);
    EXPECT_EQ(frames[1].size(), picture.size() + 5);
    EXPECT_EQ(frame_ms(frames[2]), 1u);
}

// A relay that takes the handshake and drops at once is tried again only after the table's waits; one
// whose connections last is tried again at once.
TEST_F(RelayTaskTest, AConnectionLostRightAwayCountsAsAFailedAttempt) {
    struct Case {
        const char* name;
        std::chrono::milliseconds drop_after;
        bool waits;
        std::vector<Millis> backoff;
    } cases[] = {
        {"dropped right after the start", 0ms, true, {150ms, 200ms, 250ms, 300ms, 350ms, 400ms, 450ms}},
        // Waits far longer than the bound below, so a reconnection that waited is told from one that did not.
        {"dropped after lasting", 400ms, false, std::vector<Millis>(7, 5s)},
    };
    for (const auto& c : cases) {
        test::TestServer own_server;
        TestRelay own_relay(own_server);
        own_relay.add_cue(RelayCue{.after_type = "start", .delay = c.drop_after, .drop = true, .once = false});
        auto options = fast_relay_options(300ms);
        options.timings.steady_connection = 300ms;
        options.timings.backoff = c.backoff;
        auto channel = std::make_shared<Channel<RelayEvent>>();
        auto handle = start_relay(relay_url(own_server.base_url(), "/relay/AbCdEf012345"), channel, std::nullopt, {},
                                  options);
        ASSERT_TRUE(own_relay.wait_until([](const auto& all) { return all.size() >= 4; }, 10s)) << c.name;
        auto all = own_relay.connections();
        for (std::size_t i = 0; i + 1 < 4; ++i) {
            // From the end of one connection (its open time plus how long it was kept) to the next.
            auto gap = all[i + 1].opened - (all[i].opened + c.drop_after);
            if (c.waits)
                EXPECT_GE(gap, options.timings.backoff[i]) << c.name << " wait " << i;
            else
                EXPECT_LT(gap, 2500ms) << c.name << " wait " << i;
        }
        if (c.waits) {
            // Used up like failures: the eighth short connection ends the relay.
            auto got = relay_events_until_closed(channel, 30s);
            EXPECT_EQ(got, std::vector<RelayEvent>{RelayEnded{"unreachable"}}) << c.name;
            EXPECT_EQ(own_relay.connections().size(), 8u) << c.name;
        }
    }
}

// A listener that completes TCP connections but never answers the handshake.
struct SilentListener {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    std::string address() const {
        return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/relay/x";
    }
};

TEST_F(RelayTaskTest, AFullQueueDropsWithoutWaitingAndHandOverGivesUp) {
    log::set_filter("debug");
    SilentListener silent;
    auto options = fast_relay_options(300ms);
    // The attempt outlasts the pushes and one whole hand-over wait with room to spare on a slow machine.
    options.timings.connect_deadline = 5000ms;
    options.timings.backoff = {};
    // The one wait there is, so a push or an answer that waited at all takes at least this long.
    options.timings.hand_over_deadline = 1500ms;
    auto handle = start_relay(silent.address(), events, std::nullopt, {}, options);

    // The queue is not read during a connection attempt; pushing into it never waits for room.
    auto began = std::chrono::steady_clock::now();
    for (std::uint64_t ms = 0; ms < 600; ++ms) push_relay_item(handle, pcm(ms));
    EXPECT_LT(std::chrono::steady_clock::now() - began, options.timings.hand_over_deadline);
    EXPECT_EQ(logs.count("[zolvik/relay] audio queue full; frame dropped"), 88u);

    auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_task(relay_send_timeout(handle, RelayFinish{}), 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - before, options.timings.hand_over_deadline);

    auto got = events_until_end();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], RelayEvent{RelayEnded{"unreachable"}});
    EXPECT_EQ(logs.count("connect failed: no connection within 5000 ms"), 1u);
    auto ended = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_task(relay_send_timeout(handle, RelayFinish{}), 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - ended, options.timings.hand_over_deadline);
    log::set_filter("info");
}

// A relay that talks faster than its words are handled is held back rather than dropped: no more than
// the limits waits for the recording, and every message still arrives, in order.
TEST_F(RelayTaskTest, WhatTheRelaySendsIsBoundedWhenItIsNotTakenInTime) {
    constexpr std::size_t kFlood = 600;
    constexpr std::size_t kLimit = 40;
    struct Case {
        const char* name;
        bool stuck_sending;  // the task is busy with a send while the messages arrive
        bool events_taken;   // the recording takes the events as they come
    } cases[] = {
        {"while a send is stuck", true, true},
        {"while nobody takes the events", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestServer own_server;
        TestRelay own_relay{own_server};
        testing::LogRecorder own_logs;
        auto channel = std::make_shared<Channel<RelayEvent>>();
        auto options = fast_relay_options(300ms);
        options.timings.inbound_limit = c.stuck_sending ? kLimit : 100000;
        options.timings.event_limit = c.events_taken ? 100000 : kLimit;
        // The relay stops reading at the first audio frame, and sends the flood only well after it: a loaded
        // machine takes a few hundred milliseconds to hand the picture over after that frame, and the flood
        // must find the picture's send already stuck. The send outlasts the pause.
        options.timings.send_deadline = 10000ms;
        options.timings.linger = 1000ms;
        std::vector<std::string> flood(kFlood, test::partial_message("word"));
        flood.push_back(test::final_message("last", 1));
        if (c.stuck_sending)
            own_relay.add_cue(RelayCue{.connection = 0, .after_binary = 1, .delay = 1500ms, .send = flood,
                                       .pause_reading = 4000ms});
        else
            own_relay.add_cue(RelayCue{.connection = 0, .after_type = "start", .send = flood});
        auto handle = start_relay(relay_url(own_server.base_url(), "/relay/AbCdEf012345"), channel, std::nullopt, {},
                                  options);
        if (c.stuck_sending) {
            RelayItem picture = RelayRaw{std::string(32u << 20, 'j')};
            push(handle, pcm(0));
            push(handle, std::move(picture));
        } else {
            ASSERT_TRUE(testing::eventually([&] { return channel->size() >= kLimit; }, 10s));
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(channel->size(), kLimit) << "the task waits for the recording";
        }
        testing::RelayEventTaker taker(channel);
        EXPECT_TRUE(taker.wait_for(RelayFinal{"last", 1}, 20s));
        push(handle, RelayFinish{});
        auto got = taker.until_closed();
        ASSERT_EQ(got.size(), kFlood + 1) << "nothing is dropped";
        for (std::size_t i = 0; i < kFlood; ++i) ASSERT_EQ(got[i], (RelayEvent{RelayPartial{"word"}})) << i;
        EXPECT_EQ(got.back(), (RelayEvent{RelayFinal{"last", 1}}));
        EXPECT_EQ(own_logs.count("dropped"), 0u);
    }
}

}  // namespace
}  // namespace zolvik

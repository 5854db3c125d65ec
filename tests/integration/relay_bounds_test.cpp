// What a relay that talks too much, or in too large pieces, costs the program; and that the steps it
// sends (cards, owner tokens) all arrive however far behind the recording is.

#include <future>
#include <iostream>

#include "app/commands.h"
#include "server/relay_task.h"
#include "session_fixture.h"
#include "support/relay_event_taker.h"
#include "support/relay_test_options.h"
#include "support/test_server/relay_routes.h"

namespace zolvik::testing {
namespace {

using namespace std::chrono_literals;
using test::RelayCue;
using test::TestRelay;

namespace bounds {

RelayPcm audio_frame(std::uint64_t ms) { return RelayPcm{std::vector<std::int16_t>(480, 7), ms}; }

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

//! The last note list among the events, or none.
std::optional<std::vector<LiveNote>> last_notes(const std::vector<RelayEvent>& events) {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (auto* notes = std::get_if<RelayNotes>(&*it)) return notes->notes;
    return std::nullopt;
}

const std::string kEuro = "\xe2\x82\xac";  // three bytes, one character

//! A relay that stops reading for `pause` at the task's first audio frame and sends `flood` `delay`
//! later; and options whose sends wait out its pause.
RelayOptions flood_while_the_task_sends(TestRelay& relay, std::vector<std::string> flood,
                                        std::chrono::milliseconds delay,
                                        std::chrono::milliseconds pause = 4000ms) {
    relay.add_cue(RelayCue{.connection = 0, .after_binary = 1, .delay = delay, .send = std::move(flood),
                           .pause_reading = pause});
    auto options = fast_relay_options(1000ms);
    options.timings.send_deadline = pause + 6000ms;
    return options;
}

//! Once the task has reached the relay: the audio frame that stops the relay reading, then a picture too
//! large for the sockets, which keeps the task sending until the relay reads again.
::testing::AssertionResult hold_the_task_sending(TestRelay& relay, const RelayHandle& handle) {
    if (!relay.wait_until([](const auto& all) { return !all.empty() && !all[0].messages.empty(); }, 5s))
        return ::testing::AssertionFailure() << "the task never reached the relay";
    push_relay_item(handle, audio_frame(0));
    push_relay_item(handle, RelayRaw{std::string(32u << 20, 'j')});
    return ::testing::AssertionSuccess();
}

}  // namespace bounds

// Nobody takes the relay's events while it floods; whatever the task holds for the recording then is
// what the recording would be handed. It stays small, and the relay goes on working afterwards.
TEST(RelayBounds, AFloodingRelayLeavesLittleHeldAndTheRelayWorking) {
    using namespace bounds;
    struct Case {
        const char* name;
        std::vector<std::string> flood;
        bool reconnects;  // the flood breaks the connection
        // Held once the task has read through to the marker: the marker, after the first note list
        // and the newest one when the flood has cards.
        std::size_t held_events;
    };
    std::vector<Case> cases;
    {
        Case oversized{"messages past the size limit", {}, true, 1};
        for (int i = 0; i < 6; ++i) oversized.flood.push_back(test::partial_message(std::string(4u << 20, 'w')));
        cases.push_back(std::move(oversized));

        Case labels{"cards with huge titles", {}, false, 3};
        auto title = repeated(kEuro, (512u << 10) / kEuro.size());
        for (int i = 0; i < 16; ++i)
            labels.flood.push_back(test::card_message("add", "big-" + std::to_string(i), title, "note", i));
        cases.push_back(std::move(labels));

        Case many{"many cards changed many times", {}, false, 3};
        auto long_title = repeated(kEuro, 499);
        for (int round = 0; round < 5; ++round)
            for (int i = 0; i < 100; ++i)
                many.flood.push_back(test::card_message(round == 0 ? "add" : "update", "card-" + std::to_string(i),
                                                        long_title + std::to_string(round), "note", i));
        cases.push_back(std::move(many));
    }
    const std::string marker = test::final_message("after the flood", 1);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestServer server;
        TestRelay relay{server};
        LogRecorder logs;
        relay.add_cue(RelayCue{.connection = 0, .after_type = "start", .send = c.flood});
        relay.add_cue(RelayCue{.connection = 0, .after_type = "start", .send = {marker}});
        relay.add_cue(RelayCue{.connection = 1, .after_type = "start", .send = {marker}});
        auto events = std::make_shared<Channel<RelayEvent>>();
        auto handle = start_relay(relay_url(server.base_url(), "/relay/AbCdEf012345"), events, std::nullopt, {},
                                  fast_relay_options(1000ms));

        std::size_t wanted_connections = c.reconnects ? 2 : 1;
        EXPECT_TRUE(relay.wait_until([&](const auto& all) { return all.size() >= wanted_connections; }, 10s));
        // The finish is sent only once the flood is read: what the relay says after the finish's linger
        // is rightly not applied, and a slow machine must not turn that into a lost marker.
        ASSERT_TRUE(eventually([&] { return events->size() >= c.held_events; }, 60s)) << events->size();
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(relay.connections().size(), wanted_connections);
        push_relay_item(handle, audio_frame(40));
        ASSERT_TRUE(run_task(relay_send_timeout(handle, RelayFinish{5}), 5s));
        ASSERT_TRUE(eventually([&] { return events->closed(); }, 15s));

        auto held = relay_events_until_closed(events, 5s);
        std::size_t held_bytes = 0;
        for (const auto& event : held) held_bytes += relay_event_bytes(event);
        std::cout << "[ relay flood ] " << c.name << ": " << held.size() << " events, " << held_bytes
                  << " bytes held for the recording\n";
        EXPECT_LE(held_bytes, 3u << 20);
        EXPECT_EQ(held.size(), c.held_events);
        ASSERT_FALSE(held.empty());
        EXPECT_EQ(held.back(), (RelayEvent{RelayFinal{"after the flood", 1}})) << "the relay goes on";

        auto last = relay.connections().back();
        auto texts = last.texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), R"({"clickToFinishMs":5,"type":"finish"})");
        EXPECT_EQ(last.binaries().size(), 1u) << "the audio after the flood reaches the relay";

        if (c.reconnects)
            EXPECT_EQ(logs.count("warning", "[zolvik/relay] a message from the relay exceeds"), 1u);
        std::size_t longest_title = 0;
        if (auto notes = last_notes(held))
            for (const auto& note : *notes) longest_title = std::max(longest_title, note.title.size());
        EXPECT_LE(longest_title, 500 * kEuro.size());
    }
}

// A card title longer than a card can show is cut after its 500th character, never inside one.
TEST(RelayBounds, ALongCardTitleIsCutOnACharacterBoundary) {
    const std::string euro = bounds::kEuro;
    struct Case {
        const char* name;
        std::string title;
        std::string label;
    } cases[] = {
        {"ascii past the limit", std::string(501, 'a'), std::string(500, 'a')},
        {"ascii at the limit", std::string(500, 'a'), std::string(500, 'a')},
        {"three-byte characters past the limit", bounds::repeated(euro, 700), bounds::repeated(euro, 500)},
        {"one ascii then three-byte characters", "a" + bounds::repeated(euro, 600), "a" + bounds::repeated(euro, 499)},
        {"trimmed first", "  " + std::string(500, 'b') + "  ", std::string(500, 'b')},
    };
    for (const auto& c : cases) {
        CardList cards;
        auto message = Json::parse(test::card_message("add", "id", c.title, "note", 1));
        apply_card(cards, message);
        auto notes = notes_from_cards(cards);
        ASSERT_EQ(notes.size(), 1u) << c.name;
        EXPECT_EQ(notes[0].title, c.label) << c.name;
    }
}

// A long id is cut like a title, the same way on every step, so the card it names can still be removed.
TEST(RelayBounds, ALongCardIdIsCutAndStillNamesItsCard) {
    const std::string id(600, 'i');
    CardList cards;
    apply_card(cards, Json::parse(test::card_message("add", id, "Title", "note", 1)));
    auto notes = notes_from_cards(cards);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].id, std::string(500, 'i'));
    apply_card(cards, Json::parse(test::card_message("remove", id, "", "", 0)));
    EXPECT_TRUE(cards.empty());
}

// The relay floods card steps and a new owner while the task is held up sending a large picture and
// nobody takes its events: every step still counts.
TEST(RelayBounds, CardStepsAndOwnerChangesAreNeverDropped) {
    using namespace bounds;
    test::TestServer server;
    TestRelay relay{server};
    LogRecorder logs;
    // The steps that matter come first, where a queue that lets the oldest go would lose them.
    std::vector<std::string> flood{test::relay_owner_message("own-1"), test::relay_owner_message("own-2"),
                                   test::card_message("add", "keep-b", "Keep B", "note", 5001),
                                   test::card_message("add", "keep-a", "Keep A", "note", 5000)};
    constexpr int kCards = 800;
    for (int i = 0; i < kCards; ++i) {
        flood.push_back(test::card_message("add", "c" + std::to_string(i), "card " + std::to_string(i), "note", i));
        if (i > 0) flood.push_back(test::card_message("remove", "c" + std::to_string(i - 1), "", "", 0));
    }
    flood.push_back(test::final_message("end of the flood", 1));
    // The flood comes a little after the relay stops reading, while the task is still sending.
    auto options = flood_while_the_task_sends(relay, flood, 1500ms);

    std::mutex seen_mutex;
    std::vector<std::string> seen;
    auto events = std::make_shared<Channel<RelayEvent>>();
    auto handle = start_relay(relay_url(server.base_url(), "/relay/AbCdEf012345"), events, std::string("own-0"),
                              [&](const std::string& token) {
                                  std::lock_guard lock(seen_mutex);
                                  seen.push_back(token);
                              },
                              options);
    ASSERT_TRUE(hold_the_task_sending(relay, handle));

    // The recording is slow: it takes nothing until the flood is long over.
    std::this_thread::sleep_for(3000ms);
    std::vector<LiveNote> wanted{{"c" + std::to_string(kCards - 1), "card " + std::to_string(kCards - 1)},
                                 {"keep-a", "Keep A"},
                                 {"keep-b", "Keep B"}};
    RelayEventTaker taker(events);
    EXPECT_TRUE(taker.wait_for(RelayFinal{"end of the flood", 1}, 20s));
    auto owner = run_task(current_owner(handle), 5s);
    push_relay_item(handle, RelayFinish{});
    auto got = taker.until_closed();
    auto notes = last_notes(got);
    ASSERT_TRUE(notes.has_value());
    auto ids = [](const std::vector<LiveNote>& list) {
        std::string out;
        for (const auto& note : list) out += note.id + " ";
        return out;
    };
    EXPECT_EQ(*notes, wanted) << ids(*notes);
    for (const auto& event : got) EXPECT_FALSE(std::holds_alternative<RelayEnded>(event));
    EXPECT_EQ(owner, std::optional<std::string>("own-2"));
    {
        std::lock_guard lock(seen_mutex);
        EXPECT_EQ(seen, (std::vector<std::string>{"own-1", "own-2"}));
    }
    EXPECT_EQ(logs.count("dropped"), 0u);
    ASSERT_TRUE(relay.wait_until([](const auto& all) { return all[0].ended; }, 10s));
    EXPECT_EQ(relay.connections().size(), 1u);
}

// While the task is held up sending, the relay's messages are read only up to the task's bound; the
// rest waits in the socket, which holds the relay back, and all of it is handled in order once the task
// is free again.
TEST(RelayBounds, ARelayFloodingWhileTheTaskIsBusyIsHeldBackByTheSocket) {
    using namespace bounds;
    test::TestServer server;
    TestRelay relay{server};
    // Texts the task reads and passes over, each large enough that the socket's own buffers hold few.
    constexpr std::size_t kFlood = 1000;
    const std::string noise = R"({"type":"noise","pad":")" + std::string(64u << 10, 'n') + R"("})";
    std::vector<std::string> flood(kFlood, noise);
    flood.push_back(test::final_message("end of the flood", 1));
    // The relay's pause outlasts, with room to spare, the time its writing takes to stop on a loaded
    // machine; only after it does the task finish its send and read on.
    auto options = flood_while_the_task_sends(relay, flood, 300ms, 6000ms);
    auto events = std::make_shared<Channel<RelayEvent>>();
    auto handle = start_relay(relay_url(server.base_url(), "/relay/AbCdEf012345"), events, std::nullopt, {}, options);
    ASSERT_TRUE(hold_the_task_sending(relay, handle));
    ASSERT_TRUE(relay.wait_until([](const auto& all) { return !all[0].binaries().empty(); }, 5s));

    // What the relay has written once its writing stops is what the task read past its bound and
    // what the sockets hold.
    ASSERT_TRUE(relay.wait_until([](const auto& all) { return all[0].texts_sent > 0; }, 10s));
    auto sent_while_busy = settled_value([&] { return relay.connections()[0].texts_sent; }, 30s);
    ASSERT_TRUE(sent_while_busy.has_value()) << "the relay never stopped writing";
    std::cout << "[ relay flood ] while the task was busy the relay wrote " << *sent_while_busy << " of "
              << flood.size() << " texts of 64 KiB\n";
    EXPECT_LT(*sent_while_busy, kFlood / 4) << "the program read on past its bound";

    RelayEventTaker taker(events);
    EXPECT_TRUE(taker.wait_for(RelayFinal{"end of the flood", 1}, 60s));
    EXPECT_TRUE(relay.wait_until([&](const auto& all) { return all[0].texts_sent == flood.size(); }, 5s));
    push_relay_item(handle, RelayFinish{});
    for (const auto& event : taker.until_closed()) EXPECT_FALSE(std::holds_alternative<RelayEnded>(event));
    EXPECT_EQ(relay.connections().size(), 1u) << "the flood did not break the connection";
}

// Transcripts are handed to the recording one by one and never merged. A relay that sends large ones
// to a recording that takes none is held back by the bound on the bytes waiting for the recording, long
// before their number counts; once the recording takes them, each one arrives, in order.
TEST(RelayBounds, LargeTranscriptsNobodyTakesAreHeldBackByTheirBytes) {
    using namespace bounds;
    test::TestServer server;
    TestRelay relay{server};
    auto options = fast_relay_options(1000ms);
    const auto& t = options.timings;
    constexpr std::size_t kText = 100'000;
    constexpr std::size_t kFinals = 300;
    // The task hands a transcript over while fewer bytes than the bound wait for the recording.
    const std::size_t by_bytes = (t.event_byte_limit + kText - 1) / kText;
    ASSERT_LT(by_bytes * 4, t.event_limit) << "the byte bound must be reached well before the count bound";
    ASSERT_GT(kFinals, t.event_limit) << "without the byte bound the count bound must be reached";

    auto text_of = [](std::uint64_t end_ms) {
        auto text = "final " + std::to_string(end_ms) + " ";
        return text + std::string(kText - text.size(), 'f');
    };
    std::vector<std::string> flood;
    for (std::uint64_t end_ms = 1; end_ms <= kFinals; ++end_ms)
        flood.push_back(test::final_message(text_of(end_ms), end_ms));
    relay.add_cue(RelayCue{.connection = 0, .after_type = "start", .send = flood});
    auto events = std::make_shared<Channel<RelayEvent>>();
    auto handle = start_relay(relay_url(server.base_url(), "/relay/AbCdEf012345"), events, std::nullopt, {}, options);

    ASSERT_TRUE(eventually([&] { return events->size() >= by_bytes; }, 30s)) << events->size();
    auto handed = settled_value([&] { return events->size(); }, 30s);
    auto written = settled_value([&] { return relay.connections()[0].texts_sent; }, 30s);
    ASSERT_TRUE(handed.has_value() && written.has_value()) << "the task or the relay never stopped";
    std::cout << "[ relay flood ] " << kFinals << " transcripts of " << kText << " bytes: " << *handed
              << " handed to a recording that takes none, " << *written << " written by the relay\n";
    EXPECT_EQ(*handed, by_bytes) << "events handed to a recording that takes none";
    EXPECT_LT(*written, kFinals) << "the relay is held back by the socket";

    // The taker outlasts the wait for the last transcript, so a lost one shows what did arrive.
    RelayEventTaker taker(events, 120s);
    EXPECT_TRUE(taker.wait_for(RelayFinal{text_of(kFinals), kFinals}, 60s));
    push_relay_item(handle, RelayFinish{});
    auto got = taker.until_closed();
    std::vector<std::uint64_t> order, wanted_order;
    std::size_t altered = 0;
    for (const auto& event : got) {
        auto* final_text = std::get_if<RelayFinal>(&event);
        order.push_back(final_text ? final_text->end_ms : 0);
        if (!final_text || final_text->text != text_of(final_text->end_ms)) ++altered;
    }
    for (std::uint64_t end_ms = 1; end_ms <= kFinals; ++end_ms) wanted_order.push_back(end_ms);
    EXPECT_EQ(order, wanted_order) << "every transcript, in order";
    EXPECT_EQ(altered, 0u) << "events that are not the transcript sent";
    EXPECT_EQ(relay.connections().size(), 1u);
}

class RelayFloodRecordingTest : public SessionTest {};

// A recording whose relay floods it with huge cards goes on: its segments are uploaded, the stop is
// sent, and the pages are sent only a little.
TEST_F(RelayFloodRecordingTest, TheRecordingAndItsPagesSurviveAFloodOfHugeCards) {
    TestRelay relay(server, TestRelay::kRecordingAudioPath);
    auto title = std::string(512u << 10, 't');
    std::vector<std::string> flood;
    for (int i = 0; i < 16; ++i) flood.push_back(test::card_message("add", "big-" + std::to_string(i), title, "note", i));
    relay.add_cue(RelayCue{.after_type = "start", .send = flood});
    relay.add_cue(RelayCue{.after_type = "finish", .close = std::make_pair(std::uint16_t{1000}, std::string())});
    parts->live_relay = true;
    parts->live_uploader = true;
    MicFeeder mic(audio);
    ScreenFeeder feeder(screen);

    auto sent_to_pages = [&] {
        std::size_t n = 0;
        for (const auto& payload : t.shell.payloads_of("zolvik://state")) n += payload.size();
        return n;
    };
    auto before = sent_to_pages();
    auto reply = dispatch_command(t.app, "start_recording", Json::object());
    ASSERT_TRUE(reply && reply->ok());
    ASSERT_TRUE(wait_phase(Phase::Recording));
    auto id = ctl->snapshot_locked().zolvik_id.value_or("");
    ASSERT_TRUE(eventually([&] { return ctl->snapshot_locked().live_notes.size() == 16; }, 20s));
    ASSERT_TRUE(eventually([&] { return recording(id).segments.size() >= 3; }, 20s));

    reply = dispatch_command(t.app, "stop_recording", Json::object());
    ASSERT_TRUE(reply && reply->ok());
    ASSERT_TRUE(eventually([&] { return phase() == 0 && !ctl->live(); }, 20s));

    auto sent = sent_to_pages() - before;
    std::cout << "[ relay flood ] recording: " << sent << " bytes of state sent to the pages\n";
    EXPECT_LE(sent, 2u << 20);
    std::size_t longest_title = 0;
    for (const auto& s : states())
        for (const auto& note : s["liveNotes"])
            longest_title = std::max(longest_title, note["title"].get<std::string>().size());
    EXPECT_LE(longest_title, 500u);

    auto rec = recording(id);
    ASSERT_EQ(rec.stop_bodies.size(), 1u);
    EXPECT_EQ(rec.stop_bodies.front()["reason"], "user");
    EXPECT_EQ(rec.segments.size(), rec.stop_bodies.front()["expectedVideoChunks"].get<std::size_t>());
    ASSERT_TRUE(relay.wait_until(
        [](const auto& all) {
            return !all.empty() && !all.back().texts().empty() &&
                   all.back().texts().back().find("\"finish\"") != std::string::npos;
        },
        10s));
}

}  // namespace
}  // namespace zolvik::testing

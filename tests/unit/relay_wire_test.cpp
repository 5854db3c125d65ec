/*
 * Checks the relay wire helpers: the server URL mapping, binary frame encoding, the upward JSON
 * control messages, and how downward messages become events. parse_server_message takes a CardList
 * that carries card state between calls. A card message changes it and returns the whole sorted
 * list as RelayNotes, while the other messages shown leave it untouched. LogRecorder captures
 * warning lines so the card-limit test can count them.
 */
#include "server/relay_wire.h"

#include <gtest/gtest.h>

#include "support/log_recorder.h"

namespace zolvik {
namespace {

// Only lowercase http and https become ws and wss. Other schemes and uppercase stay as given, and
// the path is appended with no slash added.
TEST(RelayUrl, MapsTheSchemeAndAppendsThePathUnchanged) {
    struct Case {
        const char* server;
        const char* path;
        const char* expected;
    } cases[] = {
        {"https://app.zolvik.dev", "/api/relay/abc", "wss://app.zolvik.dev/api/relay/abc"},
        {"http://127.0.0.1:8080", "/relay/x?y=1", "ws://127.0.0.1:8080/relay/x?y=1"},
        {"HTTPS://app.zolvik.dev", "/r", "HTTPS://app.zolvik.dev/r"},
        {"http://host", "relay", "ws://hostrelay"},
        {"ftp://host", "/r", "ftp://host/r"},
    };
    for (const auto& c : cases) EXPECT_EQ(relay_url(c.server, c.path), c.expected) << c.server << c.path;
}

// The size is 5 header bytes, plus 4 offset bytes, plus 480 × 2 sample bytes, which is 969. The
// offset 0x1_0000_0105 keeps its low 32 bits, 0x105, sent as 05 01 00 00. -2 becomes fe ff, 0x1234
// becomes 34 12, and the last sample starts at 9 + 2 × 479 = 967.
TEST(RelayFrames, AudioFrameOf480SamplesIs969BytesLittleEndian) {
    std::vector<std::int16_t> samples(480, 0);
    samples[0] = -2;
    samples[1] = 0x1234;
    samples[479] = -32768;
    // Only the low 32 bits of the offset travel.
    auto frame = encode_pcm_frame(0x1'0000'0105ull, samples);
    ASSERT_EQ(frame.size(), 969u);
    EXPECT_EQ(frame.substr(0, 5), std::string("ZLVK\x02", 5));
    EXPECT_EQ(frame.substr(5, 4), std::string("\x05\x01\x00\x00", 4));
    EXPECT_EQ(frame.substr(9, 4), std::string("\xfe\xff\x34\x12", 4));
    EXPECT_EQ(frame.substr(967, 2), std::string("\x00\x80", 2));
}

// A picture frame has kind 1 and no offset field, and the JPEG bytes follow unchanged.
TEST(RelayFrames, PictureFrameIsHeaderAndJpegUnchanged) {
    std::string jpeg("\xff\xd8\x00\x01\xff\xd9", 6);
    auto frame = encode_picture_frame(jpeg);
    EXPECT_EQ(frame, std::string("ZLVK\x01", 5) + jpeg);
}

// Keys come out in alphabetical order. relayOwner and clickToFinishMs appear only when a value is
// given.
TEST(RelayMessages, StartAndFinishHaveSortedKeys) {
    EXPECT_EQ(start_message(false, std::nullopt),
              R"({"audioRecovery":false,"echoCancellation":false,"sampleRate":16000,"type":"start"})");
    EXPECT_EQ(start_message(true, std::string("own-1")),
              R"({"audioRecovery":true,"echoCancellation":false,"relayOwner":"own-1","sampleRate":16000,"type":"start"})");
    EXPECT_EQ(finish_message(std::nullopt), R"({"type":"finish"})");
    EXPECT_EQ(finish_message(1234), R"({"clickToFinishMs":1234,"type":"finish"})");
}

// The cases fix these rules. A missing or non-string partial text becomes empty. A negative or
// fractional endMs becomes 0. A final with empty text yields nothing. relay-owner needs a string
// token. An error keeps the raw message text. Unknown or non-string types, a missing type,
// non-JSON and non-object input all yield monostate.
TEST(RelayMessages, DownwardMessagesBecomeEventsOrNothing) {
    struct Case {
        const char* text;
        ServerMessage expected;
    } cases[] = {
        {R"({"type":"partial","text":"hel"})", RelayEvent{RelayPartial{"hel"}}},
        {R"({"type":"partial"})", RelayEvent{RelayPartial{""}}},
        {R"({"type":"partial","text":5})", RelayEvent{RelayPartial{""}}},
        {R"({"type":"final","text":"hello","endMs":1500})", RelayEvent{RelayFinal{"hello", 1500}}},
        {R"({"type":"final","text":"hi","endMs":-4})", RelayEvent{RelayFinal{"hi", 0}}},
        {R"({"type":"final","text":"hi","endMs":2.5})", RelayEvent{RelayFinal{"hi", 0}}},
        {R"({"type":"final","text":"","endMs":10})", std::monostate{}},
        {R"({"type":"relay-owner","token":"own-9"})", ServerOwner{"own-9"}},
        {R"({"type":"relay-owner","token":7})", std::monostate{}},
        {R"({"type":"relay-owner"})", std::monostate{}},
        {R"({"type":"error","message":"quota"})", ServerError{R"({"type":"error","message":"quota"})"}},
        {R"({"type":"weather"})", std::monostate{}},
        {R"({"type":3,"text":"x"})", std::monostate{}},
        {R"({"text":"x"})", std::monostate{}},
        {"not json", std::monostate{}},
        {R"(["partial"])", std::monostate{}},
    };
    for (const auto& c : cases) {
        CardList cards;
        auto got = parse_server_message(c.text, cards);
        // The variant indexes are compared first, so the std::get on the expected value below is
        // only reached for the matching alternative.
        ASSERT_EQ(got.index(), c.expected.index()) << c.text;
        if (auto* event = std::get_if<RelayEvent>(&got)) {
            EXPECT_EQ(*event, std::get<RelayEvent>(c.expected)) << c.text;
        }
        if (auto* owner = std::get_if<ServerOwner>(&got)) {
            EXPECT_EQ(owner->token, std::get<ServerOwner>(c.expected).token);
        }
        if (auto* error = std::get_if<ServerError>(&got)) {
            EXPECT_EQ(error->raw, std::get<ServerError>(c.expected).raw);
        }
        // None of these non-card messages changes the card list.
        EXPECT_TRUE(cards.empty());
    }
}

// Splices the op and the raw task JSON into a card message, so tests can pass malformed tasks.
std::string card(const char* op, const char* task) {
    return std::string(R"({"type":"card","op":")") + op + R"(","task":)" + task + "}";
}

// The cases fix these rules. Ordering is by ordinal, and equal ordinals keep arrival order.
// Re-adding a known id replaces it where it stands, and an update of an unknown id appends. Titles
// are trimmed, and a blank title falls back to the kind, then to empty. Negative or fractional
// ordinals count as 0. In both updated-ordinal cases, the moved card lands where it was already
// placed relative to its new equals.
TEST(RelayCards, CardMessagesKeepAStableListSortedByOrdinal) {
    struct Case {
        const char* name;
        std::vector<std::string> messages;
        std::vector<LiveNote> expected;
    } cases[] = {
        {"sorted by ordinal",
         {card("add", R"({"id":"a","title":"A","ordinal":3})"), card("add", R"({"id":"b","title":"B","ordinal":1})"),
          card("add", R"({"id":"c","title":"C","ordinal":2})")},
         {{"b", "B"}, {"c", "C"}, {"a", "A"}}},
        {"equal ordinals keep arrival order",
         {card("add", R"({"id":"x","title":"X","ordinal":5})"), card("add", R"({"id":"y","title":"Y","ordinal":5})"),
          card("add", R"({"id":"z","title":"Z","ordinal":1})")},
         {{"z", "Z"}, {"x", "X"}, {"y", "Y"}}},
        {"add of a known id replaces it in place",
         {card("add", R"({"id":"a","title":"A","ordinal":1})"), card("add", R"({"id":"b","title":"B","ordinal":1})"),
          card("add", R"({"id":"a","title":"A2","ordinal":1})")},
         {{"a", "A2"}, {"b", "B"}}},
        {"update of an unknown id appends",
         {card("update", R"({"id":"n","title":"New"})")},
         {{"n", "New"}}},
        {"blank title falls back to the kind, else empty",
         {card("add", R"({"id":"a","title":"   ","kind":"bug"})"), card("add", R"({"id":"b"})"),
          card("add", R"({"id":"c","title":"  padded  ","kind":"bug"})")},
         {{"a", "bug"}, {"b", ""}, {"c", "padded"}}},
        {"bad ordinals count as 0",
         {card("add", R"({"id":"a","title":"A","ordinal":2})"), card("add", R"({"id":"b","title":"B","ordinal":-1})"),
          card("add", R"({"id":"c","title":"C","ordinal":1.5})")},
         {{"b", "B"}, {"c", "C"}, {"a", "A"}}},
        {"remove takes every card of the id and keeps the order",
         {card("add", R"({"id":"a","title":"A","ordinal":1})"), card("add", R"({"id":"b","title":"B","ordinal":2})"),
          card("add", R"({"id":"c","title":"C","ordinal":3})"), card("remove", R"({"id":"b"})")},
         {{"a", "A"}, {"c", "C"}}},
        {"an update to a higher ordinal goes first among its new equals",
         {card("add", R"({"id":"a","title":"A","ordinal":1})"), card("add", R"({"id":"b","title":"B","ordinal":2})"),
          card("add", R"({"id":"c","title":"C","ordinal":2})"), card("update", R"({"id":"a","title":"A","ordinal":2})")},
         {{"a", "A"}, {"b", "B"}, {"c", "C"}}},
        {"an update to a lower ordinal goes last among its new equals",
         {card("add", R"({"id":"a","title":"A","ordinal":1})"), card("add", R"({"id":"b","title":"B","ordinal":1})"),
          card("add", R"({"id":"c","title":"C","ordinal":2})"), card("update", R"({"id":"c","title":"C","ordinal":1})")},
         {{"a", "A"}, {"b", "B"}, {"c", "C"}}},
        {"an update that keeps its ordinal keeps its place",
         {card("add", R"({"id":"a","title":"A","ordinal":4})"), card("add", R"({"id":"b","title":"B","ordinal":4})"),
          card("update", R"({"id":"a","title":"A2","ordinal":4})")},
         {{"a", "A2"}, {"b", "B"}}},
        {"a removed card added again goes last among its equals",
         {card("add", R"({"id":"a","title":"A","ordinal":1})"), card("add", R"({"id":"b","title":"B","ordinal":1})"),
          card("remove", R"({"id":"a"})"), card("add", R"({"id":"a","title":"A","ordinal":1})")},
         {{"b", "B"}, {"a", "A"}}},
        {"unknown op, missing op and missing task change nothing",
         {card("add", R"({"id":"a","title":"A"})"), card("rename", R"({"id":"a","title":"B"})"),
          R"({"type":"card","task":{"id":"q","title":"Q"}})", R"({"type":"card","op":"add"})"},
         {{"a", "A"}}},
    };
    for (const auto& c : cases) {
        CardList cards;
        RelayEvent last;
        for (const auto& message : c.messages) {
            auto got = parse_server_message(message, cards);
            // Every card message yields a RelayEvent, even one with an unknown op or missing task,
            // so ignored messages still report the current list.
            ASSERT_TRUE(std::holds_alternative<RelayEvent>(got)) << c.name;
            last = std::get<RelayEvent>(got);
        }
        EXPECT_EQ(last, RelayEvent{RelayNotes{c.expected}}) << c.name;
    }
}

// Removing an id that is not held changes nothing but still returns the list.
TEST(RelayCards, RemovingAnUnknownIdStillReportsTheUnchangedList) {
    CardList cards;
    (void)parse_server_message(card("add", R"({"id":"a","title":"A"})"), cards);
    auto got = parse_server_message(card("remove", R"({"id":"zz"})"), cards);
    ASSERT_TRUE(std::holds_alternative<RelayEvent>(got));
    std::vector<LiveNote> unchanged{{"a", "A"}};
    EXPECT_EQ(std::get<RelayEvent>(got), RelayEvent{RelayNotes{unchanged}});
}

// A relay that never removes its cards cannot make the list, and the work of each message, grow
// without end: past the limit new cards are turned away, while the kept ones still change.
TEST(RelayCards, TheListHoldsAtMostTheLimitAndKeepsTheFirstCards) {
    // Counts warn lines so the test can check that turned-away cards are logged once per run.
    testing::LogRecorder logs;
    CardList cards;
    RelayEvent last;
    auto id = [](std::size_t n) { return "t" + std::to_string(n); };
    // Ordinals fall as n rises, from limit + 40 for t0 down to 1. The first kRelayCardLimit cards
    // are kept. After sorting, t(limit - 1), with ordinal 41, comes first and t0 comes last.
    for (std::size_t n = 0; n < kRelayCardLimit + 40; ++n) {
        auto task = R"({"id":")" + id(n) + R"(","title":"T","ordinal":)" + std::to_string(kRelayCardLimit + 40 - n) + "}";
        last = std::get<RelayEvent>(parse_server_message(card("add", task.c_str()), cards));
    }
    auto notes = std::get<RelayNotes>(last).notes;
    ASSERT_EQ(notes.size(), kRelayCardLimit);
    EXPECT_EQ(notes.front().id, id(kRelayCardLimit - 1)) << "the kept cards stay sorted by ordinal";
    EXPECT_EQ(notes.back().id, id(0));
    // The 40 turned-away adds produce a single warning.
    EXPECT_EQ(logs.count("warn", "[zolvik/relay] too many task cards; a new card is not shown"), 1u)
        << "one line for a run of turned-away cards";

    // A kept card still updates, and a removal makes room for one new card.
    auto update = R"({"id":")" + id(0) + R"(","title":"Moved","ordinal":0})";
    (void)parse_server_message(card("update", update.c_str()), cards);
    // Removing t5 frees one slot, so the "late" add that follows is admitted.
    auto remove = R"({"id":")" + id(5) + R"("})";
    (void)parse_server_message(card("remove", remove.c_str()), cards);
    last = std::get<RelayEvent>(parse_server_message(card("add", R"({"id":"late","title":"L","ordinal":0})"), cards));
    notes = std::get<RelayNotes>(last).notes;
    ASSERT_EQ(notes.size(), kRelayCardLimit);
    // t0, updated to ordinal 0, comes first. "late" also has ordinal 0 but arrived after it, so it
    // comes second.
    EXPECT_EQ(notes[0], (LiveNote{id(0), "Moved"}));
    EXPECT_EQ(notes[1], (LiveNote{"late", "L"}));
    // The list is full again, so "later" is turned away. The count reaching 2 shows that a
    // rejection after a slot was made and filled logs again.
    last = std::get<RelayEvent>(parse_server_message(card("add", R"({"id":"later","title":"L"})"), cards));
    EXPECT_EQ(std::get<RelayNotes>(last).notes.size(), kRelayCardLimit);
    EXPECT_EQ(logs.count("warn", "[zolvik/relay] too many task cards; a new card is not shown"), 2u);
}

}  // namespace
}  // namespace zolvik

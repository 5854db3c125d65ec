/*
 * Turns the relay's wire traffic into values and back: it builds the relay address, the binary
 * audio and picture frames and the start and finish texts, and reads each text message from the
 * relay into a ServerMessage. Card messages go through apply_card, which cuts their text and
 * updates a CardList, and then the whole list goes on as a RelayNotes event. CardList keeps two
 * maps in step: one ordered by (ordinal, place) for list order, and one from id to that key for
 * lookup.
 */
#include "server/relay_wire.h"

#include <algorithm>

#include "runtime/log.h"
#include "server/log_targets.h"

namespace zolvik {

namespace {

std::string_view trim_white(std::string_view text) {
    constexpr std::string_view kWhite = " \t\n\v\f\r";
    auto first = text.find_first_not_of(kWhite);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(kWhite);
    return text.substr(first, last - first + 1);
}

//! The first `count` characters of UTF-8 text (all of it when shorter), never cut inside a character.
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size(); ++at) {
        // A byte starts a character unless its top two bits are 10. The loop stops at the start of
        // character count+1, so "héllo" with count 2 stops at byte 3 and keeps "hé".
        bool starts_character = (static_cast<unsigned char>(text[at]) & 0xc0) != 0x80;
        if (starts_character && seen++ == count) break;
    }
    return text.substr(0, at);
}

// Ids are cut before lookup, so two ids that differ only past kRelayCardTextLimit characters name
// the same card.
std::string card_text(std::string_view text) { return std::string(first_characters(text, kRelayCardTextLimit)); }

std::uint64_t unsigned_or_zero(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !is_unsigned_integer(*it)) return 0;
    return it->get<std::uint64_t>();
}

std::string string_or_empty(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Least significant byte first: value 0x1234 with 2 bytes appends 0x34, then 0x12.
void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

// Counts only text bytes. RelayEnded is read by elimination, as the one alternative left after the
// three checks.
std::size_t relay_event_bytes(const RelayEvent& event) {
    if (auto* notes = std::get_if<RelayNotes>(&event)) {
        std::size_t n = 0;
        for (const auto& note : notes->notes) n += note.id.size() + note.title.size();
        return n;
    }
    if (auto* final_text = std::get_if<RelayFinal>(&event)) return final_text->text.size();
    if (auto* partial = std::get_if<RelayPartial>(&event)) return partial->text.size();
    return std::get<RelayEnded>(event).reason.size();
}

std::string relay_url(std::string_view server, std::string_view ws_audio_path) {
    std::string out;
    if (server.starts_with("https://"))
        out = "wss://" + std::string(server.substr(8));
    else if (server.starts_with("http://"))
        out = "ws://" + std::string(server.substr(7));
    else
        out = std::string(server);
    out += ws_audio_path;
    return out;
}

std::string encode_pcm_frame(std::uint64_t ms, std::span<const std::int16_t> samples) {
    std::string out;
    out.reserve(9 + 2 * samples.size());
    out += kRelayFrameMagic;
    out.push_back(static_cast<char>(kRelayKindAudio));
    // Only the low 32 bits of the time are sent, so it wraps after about 49.7 days of audio.
    put_le(out, ms & 0xffffffffu, 4);
    // The cast to unsigned keeps each sample's two's-complement bits: -1 becomes the bytes 0xFF
    // 0xFF.
    for (auto sample : samples) put_le(out, static_cast<std::uint16_t>(sample), 2);
    return out;
}

std::string encode_picture_frame(std::string_view jpeg) {
    std::string out;
    out.reserve(5 + jpeg.size());
    out += kRelayFrameMagic;
    out.push_back(static_cast<char>(kRelayKindPicture));
    out += jpeg;
    return out;
}

std::string start_message(bool audio_recovery, const std::optional<std::string>& owner) {
    Json message = {{"type", "start"}, {"audioRecovery", audio_recovery}, {"echoCancellation", false},
                    {"sampleRate", kRelaySampleRate}};
    if (owner) message["relayOwner"] = *owner;
    return to_compact(message);
}

std::string finish_message(std::optional<std::uint64_t> click_to_finish_ms) {
    Json message = {{"type", "finish"}};
    if (click_to_finish_ms) message["clickToFinishMs"] = *click_to_finish_ms;
    return to_compact(message);
}

// A new id takes the next back place, so it lands last among cards of its ordinal. With A at (1,0)
// and B at (2,1), updating A to ordinal 2 gives A the key (2,-1), which puts it ahead of B.
bool CardList::put(std::string id, std::string label, std::uint64_t ordinal) {
    auto known = by_id_.find(id);
    if (known == by_id_.end()) {
        if (ordered_.size() >= kRelayCardLimit) return false;
        Key key{ordinal, next_back_++};
        by_id_.emplace(id, key);
        ordered_.emplace(key, Card{std::move(id), std::move(label), ordinal});
        return true;
    }
    // Extracting the node lets its key change without copying the card. by_id_ is pointed at the
    // new key before reinsertion, which keeps both maps in step.
    auto node = ordered_.extract(known->second);
    auto was = node.key().first;
    node.mapped().label = std::move(label);
    node.mapped().ordinal = ordinal;
    // A card that moves up stood before every card of its new ordinal, one that moves down after them.
    if (ordinal != was) node.key() = Key{ordinal, ordinal > was ? next_front_-- : next_back_++};
    known->second = node.key();
    ordered_.insert(std::move(node));
    return true;
}

void CardList::remove(std::string_view id) {
    auto known = by_id_.find(id);
    if (known == by_id_.end()) return;
    ordered_.erase(known->second);
    by_id_.erase(known);
    // Freeing a slot resets the warning flag, so once the list fills again the next card turned
    // away is logged again.
    said_full_ = false;
}

void remove_card(CardList& cards, std::string_view id) { cards.remove(id); }

// A message without "task" changes nothing. A non-object task still permits "remove" with an empty
// id, and add or update then give an empty label and ordinal 0.
void apply_card(CardList& cards, const Json& message) {
    auto task_it = message.find("task");
    if (task_it == message.end()) return;
    const Json& task = *task_it;
    std::string id = task.is_object() ? card_text(string_or_empty(task, "id")) : std::string();
    std::string op = string_or_empty(message, "op");

    if (op == "remove") {
        remove_card(cards, id);
        return;
    }
    if (op != "add" && op != "update") return;

    std::string label;
    std::uint64_t ordinal = 0;
    if (task.is_object()) {
        auto title = task.find("title");
        auto kind = task.find("kind");
        std::string_view trimmed = (title != task.end() && title->is_string())
                                       ? trim_white(title->get_ref<const std::string&>())
                                       : std::string_view();
        if (!trimmed.empty())
            label = card_text(trimmed);
        else if (kind != task.end() && kind->is_string())
            label = card_text(kind->get_ref<const std::string&>());
        ordinal = unsigned_or_zero(task, "ordinal");
    }

    // Only the first refusal after the list fills is logged, so a stream of new cards does not
    // flood the log.
    if (!cards.put(std::move(id), std::move(label), ordinal) && cards.first_turned_away())
        log::target(kRelayTarget)->warn("[zolvik/relay] too many task cards; a new card is not shown");
}

std::vector<LiveNote> notes_from_cards(const CardList& cards) {
    std::vector<LiveNote> notes;
    notes.reserve(cards.size());
    cards.for_each([&](const Card& card) { notes.push_back(LiveNote{card.id, card.label}); });
    return notes;
}

ServerMessage parse_server_message(std::string_view text, CardList& cards) {
    // With exceptions off, malformed JSON yields a discarded value rather than throwing. It is
    // ignored as monostate, as are non-object messages.
    Json message = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (message.is_discarded() || !message.is_object()) return std::monostate{};
    auto type_it = message.find("type");
    if (type_it == message.end() || !type_it->is_string()) return std::monostate{};
    const auto& type = type_it->get_ref<const std::string&>();

    if (type == "partial") return RelayEvent{RelayPartial{string_or_empty(message, "text")}};
    if (type == "final") {
        auto final_text = string_or_empty(message, "text");
        if (final_text.empty()) return std::monostate{};
        return RelayEvent{RelayFinal{std::move(final_text), unsigned_or_zero(message, "endMs")}};
    }
    // Each card message yields the full current list, even when it changed nothing.
    if (type == "card") {
        apply_card(cards, message);
        return RelayEvent{RelayNotes{notes_from_cards(cards)}};
    }
    if (type == "relay-owner") {
        auto token = message.find("token");
        if (token == message.end() || !token->is_string()) return std::monostate{};
        return ServerOwner{token->get<std::string>()};
    }
    if (type == "error") return ServerError{std::string(text)};
    return std::monostate{};
}

}  // namespace zolvik

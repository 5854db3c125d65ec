#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "state/snapshot.h"
#include "runtime/json.h"

namespace zolvik {

//! Every binary frame to the relay starts with these four bytes and a kind byte.
inline constexpr std::string_view kRelayFrameMagic = "ZLVK";
inline constexpr std::uint8_t kRelayKindPicture = 1;
inline constexpr std::uint8_t kRelayKindAudio = 2;
inline constexpr std::uint32_t kRelaySampleRate = 16000;
//! Appended to the relay address on every connection, also when the path already has a query.
inline constexpr std::string_view kRelaySpoolQuery = "?pcm_spool=1";

//! What the relay task reports to the recording.
struct RelayFinal {
    std::string text;
    std::uint64_t end_ms = 0;
    bool operator==(const RelayFinal&) const = default;
};
struct RelayPartial {
    std::string text;
    bool operator==(const RelayPartial&) const = default;
};
struct RelayNotes {
    std::vector<LiveNote> notes;
    bool operator==(const RelayNotes&) const = default;
};
//! The relay is over: the server's close reason, or "unreachable".
struct RelayEnded {
    std::string reason;
    bool operator==(const RelayEnded&) const = default;
};
using RelayEvent = std::variant<RelayFinal, RelayPartial, RelayNotes, RelayEnded>;

//! The bytes of text an event carries: what it costs while it waits for the recording.
std::size_t relay_event_bytes(const RelayEvent& event);

//! Task cards kept at most; further new cards are turned away until one is removed.
inline constexpr std::size_t kRelayCardLimit = 100;
//! Characters of a card's id and label kept at most; the rest is cut off. Every card's text reaches
//! every page with each change, so its length is bounded like the number of cards.
inline constexpr std::size_t kRelayCardTextLimit = 500;

//! One task card.
struct Card {
    std::string id;
    std::string label;
    std::uint64_t ordinal = 0;
    bool operator==(const Card&) const = default;
};

//! The task cards of one relay in list order: by ordinal, and among equal ordinals in the order a
//! stable sort of the list leaves them after each change. Each change costs O(log n) for n cards.
class CardList {
public:
    //! Adds a card, or replaces the label and ordinal of the card with this id. False when the id is new
    //! and the list already holds `kRelayCardLimit` cards.
    bool put(std::string id, std::string label, std::uint64_t ordinal);
    //! Takes the card with this id out; the others keep their order.
    void remove(std::string_view id);
    //! True the first time a card is turned away since the list last had room.
    bool first_turned_away() { return !std::exchange(said_full_, true); }

    bool empty() const { return ordered_.empty(); }
    std::size_t size() const { return ordered_.size(); }
    template <class F>
    void for_each(F&& f) const {
        for (const auto& [key, card] : ordered_) f(card);
    }

private:
    // The ordinal, then the place among equal ordinals: appended cards take ever larger places, cards
    // that move up to an ordinal ever smaller ones, which is where the list's stable sort puts them.
    using Key = std::pair<std::uint64_t, std::int64_t>;
    std::map<Key, Card> ordered_;
    std::map<std::string, Key, std::less<>> by_id_;
    std::int64_t next_back_ = 0;
    std::int64_t next_front_ = -1;
    bool said_full_ = false;
};

//! The relay address for a server base URL and the relay path of a new recording: "https://" becomes
//! "wss://", "http://" becomes "ws://" (exact lower-case bytes), any other URL is kept; the path is
//! appended as it is.
std::string relay_url(std::string_view server, std::string_view ws_audio_path);

//! "ZLVK", kind 2, the low 32 bits of `ms` little-endian, then each sample little-endian.
std::string encode_pcm_frame(std::uint64_t ms, std::span<const std::int16_t> samples);
//! "ZLVK", kind 1, then the JPEG bytes unchanged.
std::string encode_picture_frame(std::string_view jpeg);

//! The "start" text: compact, keys sorted; `relayOwner` only when an owner is known.
std::string start_message(bool audio_recovery, const std::optional<std::string>& owner);
//! The "finish" text: compact, keys sorted; `clickToFinishMs` only when given.
std::string finish_message(std::optional<std::uint64_t> click_to_finish_ms);

//! Changes the card list as a "card" message says (add, update, remove); anything else leaves it as is.
void apply_card(CardList& cards, const Json& message);
//! Takes every card with this id out of the list; the others keep their order.
void remove_card(CardList& cards, std::string_view id);
std::vector<LiveNote> notes_from_cards(const CardList& cards);

//! What one text message from the relay asks for.
struct ServerOwner {
    std::string token;
};
struct ServerError {
    std::string raw;
};
using ServerMessage = std::variant<std::monostate, RelayEvent, ServerOwner, ServerError>;

//! Reads one text message from the relay; "card" messages change `cards` on the way.
ServerMessage parse_server_message(std::string_view text, CardList& cards);

}  // namespace zolvik

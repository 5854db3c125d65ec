/*
 * Turns the server's JSON answers into typed records and builds the JSON bodies of requests. Each
 * reader lists its keys in a fixed FieldSpec array and lets read_record check them. read_record
 * hands back values in that array's order, and the reader picks them out by index. Nested users go
 * through read_user_info. The body builders assign their keys directly, with insertion order kept
 * where wire order matters.
 */
#include "server/records.h"

#include <array>
#include <limits>

namespace zolvik {

namespace {

using K = FieldKind;

// Only null is turned into nothing; any other value is read as a string, so its type must already
// have been checked against the field's String kind.
std::optional<std::string> optional_text(const Json& value) {
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}

// A nested record may be null (when allowed), an object or an array; anything else is a wrong type.
Result<std::optional<UserInfo>> nested_user(const Json& value, bool nullable) {
    // Callers choose whether null is allowed: read_session_info accepts a session with no user,
    // while read_token_grant refuses a grant without one.
    if (value.is_null()) {
        if (nullable) return std::optional<UserInfo>();
        return make_error("invalid type: null for `user`");
    }
    // The inner record's error is prefixed with `user`, so the message names the key that failed.
    auto user = read_user_info(value);
    if (!user) return make_error("`user`: " + user.error());
    return std::optional<UserInfo>(std::move(user).value());
}

}  // namespace

Result<UserInfo> read_user_info(const Json& value) {
    static constexpr std::array<FieldSpec, 2> fields{{
        {"email", K::String, true, false},
        {"name", K::String, false, true},
    }};
    auto read = read_record(value, fields);
    if (!read) return std::move(read).take_error();
    auto& v = read.value();
    // v is indexed by position in `fields`, so v[0] is email and v[1] is name.
    return UserInfo{v[0].get<std::string>(), optional_text(v[1])};
}

Result<SessionInfo> read_session_info(const Json& value) {
    static constexpr std::array<FieldSpec, 3> fields{{
        {"accounts", K::Bool, true, false},
        {"user", K::Any, false, true},
        {"signedOut", K::Bool, false, false},
    }};
    auto read = read_record(value, fields);
    if (!read) return std::move(read).take_error();
    auto& v = read.value();
    // user is declared Any and checked here instead, so that null can give a session with no user
    // while any other value must read as a UserInfo.
    auto user = nested_user(v[1], true);
    if (!user) return std::move(user).take_error();
    // A null signedOut reads as false.
    return SessionInfo{v[0].get<bool>(), std::move(user).value(), v[2].is_null() ? false : v[2].get<bool>()};
}

Result<StopAnswer> read_stop_answer(const Json& value) {
    static constexpr std::array<FieldSpec, 1> fields{{{"committed", K::Bool, true, false}}};
    auto read = read_record(value, fields);
    if (!read) return std::move(read).take_error();
    return StopAnswer{read.value()[0].get<bool>()};
}

Result<Created> read_created(const Json& value) {
    static constexpr std::array<FieldSpec, 4> fields{{
        {"id", K::String, true, false},
        {"capMs", K::Unsigned, true, false},
        {"wsAudioPath", K::String, true, false},
        {"relayOwner", K::String, false, true},
    }};
    auto read = read_record(value, fields);
    if (!read) return std::move(read).take_error();
    auto& v = read.value();
    return Created{v[0].get<std::string>(), v[1].get<std::uint64_t>(), v[2].get<std::string>(), optional_text(v[3])};
}

Result<TokenGrant> read_token_grant(const Json& value) {
    static constexpr std::array<FieldSpec, 2> fields{{
        {"token", K::String, true, false},
        {"user", K::Any, true, false},
    }};
    auto read = read_record(value, fields);
    if (!read) return std::move(read).take_error();
    auto& v = read.value();
    auto user = nested_user(v[1], false);
    if (!user) return std::move(user).take_error();
    // nested_user was called with null refused, so the optional holds a user by this point.
    return TokenGrant{v[0].get<std::string>(), std::move(*user.value())};
}

Result<RequestBrief> read_request_brief(const Json& value) {
    static constexpr std::array<FieldSpec, 3> fields{{
        {"id", K::String, true, false},
        {"brief", K::String, false, false},
        {"status", K::String, false, false},
    }};
    auto read = read_record(value, fields);
    if (!read) return std::move(read).take_error();
    auto& v = read.value();
    // brief and status are optional keys, and a null one becomes an empty string rather than
    // nothing.
    auto text_or_empty = [](const Json& j) { return j.is_null() ? std::string() : j.get<std::string>(); };
    return RequestBrief{v[0].get<std::string>(), text_or_empty(v[1]), text_or_empty(v[2])};
}

// OrderedJson keeps insertion order, so the keys go out in the order they are assigned below.
OrderedJson stop_body_json(const StopBody& body) {
    OrderedJson out = OrderedJson::object();
    out["reason"] = body.reason;
    out["durationMs"] = body.duration_ms;
    out["expectedVideoChunks"] = body.expected_video_chunks;
    OrderedJson gaps = OrderedJson::array();
    for (const auto& gap : body.audio_gaps) {
        OrderedJson item = OrderedJson::object();
        item["fromMs"] = gap.from_ms;
        item["toMs"] = gap.to_ms;
        gaps.push_back(std::move(item));
    }
    out["audioGaps"] = std::move(gaps);
    // relayOwner is always sent, as null when there is none, while each click timing is left out
    // entirely when unset.
    out["relayOwner"] = body.relay_owner ? OrderedJson(*body.relay_owner) : OrderedJson(nullptr);
    if (body.click_to_finish_ms) out["clickToFinishMs"] = *body.click_to_finish_ms;
    if (body.click_to_stop_ms) out["clickToStopMs"] = *body.click_to_stop_ms;
    return out;
}

Json create_body_json(const std::optional<std::string>& request_id) {
    Json out = {{"displaySurface", "monitor"}, {"mode", "silent"}, {"purpose", "findings"}};
    if (request_id) out["requestId"] = *request_id;
    return out;
}

Json exchange_body_json(const std::string& code, const std::string& device_label, const std::string& verifier) {
    return Json{{"code", code}, {"deviceLabel", device_label}, {"verifier", verifier}};
}

Json signal_body_json(const std::string& kind, const Json& payload, std::uint64_t t_end_ms, std::uint64_t t_ms) {
    return Json{{"kind", kind}, {"payload", payload}, {"tEndMs", t_end_ms}, {"tMs", t_ms}};
}

Json pointer_body_json(const Json& samples) { return Json{{"samples", samples}}; }

// Any answer that is not an object holding an array under "missing" gives an empty list, the same
// as an answer with nothing missing.
std::vector<std::uint32_t> missing_from_answer(const Json& value) {
    std::vector<std::uint32_t> out;
    if (!value.is_object()) return out;
    auto it = value.find("missing");
    if (it == value.end() || !it->is_array()) return out;
    for (const auto& item : *it) {
        // Items that are not non-negative integers are skipped. Items too large for 32 bits are
        // also dropped rather than truncated: 4294967295 is kept, but 4294967296 is dropped.
        if (!is_unsigned_integer(item)) continue;
        auto n = item.get<std::uint64_t>();
        if (n <= std::numeric_limits<std::uint32_t>::max()) out.push_back(static_cast<std::uint32_t>(n));
    }
    return out;
}

}  // namespace zolvik

/*
 * Serves a fake recording API for tests: sign-in through a code and challenge, session and token
 * checks, creating and cancelling recordings, uploading video segments, frames, signals and
 * pointer events, and stopping with a commit check. All routes share one ApiServerState and lock
 * its mutex. When a store is attached, most changes are written to it before the answer, and
 * load_api_state rebuilds the state from that store. Segment counts sent by the client are checked
 * against most_segments of the cap before any loop walks them.
 */
#include "support/test_server/api_routes.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>

#include "support/test_server/result_page_routes.h"

namespace zolvik::test {

namespace {

using nlohmann::json;

// Computed here on its own rather than with the app's helper, so a wrong challenge in the app fails.
std::string sha256_base64url(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // 32 digest bytes encode to 44 base64 characters plus a terminating NUL, so 64 leaves room; n
    // is the length without the NUL.
    std::string out(64, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, sizeof digest);
    out.resize(static_cast<std::size_t>(n));
    for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

// Two lowercase hex digits per random byte, so random_hex(12) gives 24 characters.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> data(bytes);
    RAND_bytes(data.data(), static_cast<int>(bytes));
    std::string out;
    for (auto b : data) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        out += pair;
    }
    return out;
}

std::optional<std::string> bearer(const Request& r) {
    auto value = r.header("authorization");
    if (!value || !value->starts_with("Bearer ")) return std::nullopt;
    // Seven is the length of "Bearer ", so the token is everything after that prefix, unchanged;
    // the prefix must match case for case.
    return value->substr(7);
}

// One to five characters, all digits: "8080" passes, while "80a" and "123456" fail, so nothing but
// digits reaches the redirect address.
bool all_digits(const std::string& text) {
    return !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
}

// Segment numbers and totals are 32-bit on the wire; a larger number would otherwise wrap onto another
// segment (2^32 onto the initialization segment).
std::optional<std::uint32_t> number(const std::optional<std::string>& text) {
    // Ten digits are enough for UINT32_MAX (4294967295), and the digit check keeps signs and
    // spaces away from stoull.
    if (!text || text->empty() || text->size() > 10 || text->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    auto value = std::stoull(*text);
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// For example error_json(404, "not_found") answers {"error":"not_found"} with status 404.
Response error_json(unsigned status, const std::string& code) { return Response::json(json{{"error", code}}.dump(), status); }

// Each write goes to the store before the answer; an error answer lets the program send it again.
std::optional<Response> save(const ApiServerState& st, const FakeRecording& rec) {
    // Without a store the change lives in memory only and counts as saved.
    if (!st.store) return std::nullopt;
    if (!st.store->save_recording(rec)) return error_json(500, "store_failed");
    return std::nullopt;
}

std::optional<Response> save_server(const ApiServerState& st) {
    if (!st.store) return std::nullopt;
    // Saves only the id counter and the token set; recordings are saved separately through save.
    if (!st.store->save_server_state(StoredServerState{st.next_id, st.tokens})) return error_json(500, "store_failed");
    return std::nullopt;
}

// Audio frames are "ZLVK", kind 2, a 32-bit offset in milliseconds, then the samples.
std::optional<std::uint32_t> audio_frame_offset(const std::string& frame) {
    // Needs four magic bytes, one kind byte and four offset bytes; the offset is little-endian, so
    // bytes 10 27 00 00 give 10000 ms.
    if (frame.size() < 9 || frame.compare(0, 4, "ZLVK") != 0 || frame[4] != 2) return std::nullopt;
    std::uint32_t ms = 0;
    for (int i = 0; i < 4; ++i) ms |= std::uint32_t(static_cast<unsigned char>(frame[5 + i])) << (8 * i);
    return ms;
}

// A count no recording can have; counting the missing segments below it would walk, and list, up to four
// billion numbers.
bool beyond_any_recording(const ApiServerState& st, std::uint64_t count) { return count > most_segments(st.cap_ms); }

// Walks every number below declared, which is why each caller checks beyond_any_recording first.
std::vector<std::uint32_t> missing_below(const FakeRecording& rec, std::uint32_t declared) {
    std::vector<std::uint32_t> missing;
    for (std::uint32_t seq = 0; seq < declared; ++seq)
        if (!rec.segments.count(seq)) missing.push_back(seq);
    return missing;
}

}  // namespace

// One segment more than the cap in whole seconds rounded up, plus kSegmentsAfterCap: a cap of
// 90500 ms gives 1 + 91 + kSegmentsAfterCap.
std::uint64_t most_segments(std::uint64_t cap_ms) { return 1 + (cap_ms + 999) / 1000 + kSegmentsAfterCap; }

std::string fake_recording_id(std::uint64_t n) {
    char text[16];
    // Ids are "rec" followed by nine zero-padded digits, so 42 gives "rec000000042"; n wraps at a
    // billion so the text fits its 16-byte buffer.
    std::snprintf(text, sizeof text, "rec%09llu", static_cast<unsigned long long>(n % 1000000000ull));
    return text;
}

std::shared_ptr<ApiServerState> install_api_routes(TestServer& server) {
    auto state = std::make_shared<ApiServerState>();
    install_api_routes(server, state);
    return state;
}

Result<std::shared_ptr<ApiServerState>> load_api_state(std::shared_ptr<const RecordingStore> store) {
    auto state = std::make_shared<ApiServerState>();
    auto server = store->load_server_state();
    // A failure from either load is returned as it is, before any state is built.
    if (!server) return std::move(server).take_error();
    auto recordings = store->load_recordings();
    if (!recordings) return std::move(recordings).take_error();
    state->recordings = std::move(recordings).value();
    state->tokens = server->tokens;
    state->next_id = server->next_id;
    // Never hand out an id that is already on disk, whatever server.json says.
    for (const auto& [id, rec] : state->recordings) {
        // An id such as "rec000000041" raises next_id to at least 42, and ids of any other form
        // are ignored; std::min keeps substr in range for ids shorter than three characters.
        auto digits = id.substr(std::min<std::size_t>(3, id.size()));
        if (id.starts_with("rec") && digits.size() == 9 && digits.find_first_not_of("0123456789") == std::string::npos)
            state->next_id = std::max<std::uint64_t>(state->next_id, std::stoull(digits) + 1);
    }
    state->store = std::move(store);
    return state;
}

// Frames that are not audio frames, whose offset lies past the cap, or that name an unknown
// recording are dropped silently; a frame the store refuses is not kept in memory either.
void keep_relay_frame(ApiServerState& state, const std::string& id, const std::string& frame) {
    auto ms = audio_frame_offset(frame);
    std::lock_guard lock(state.mutex);
    if (!ms || *ms > state.cap_ms) return;
    auto it = state.recordings.find(id);
    if (it == state.recordings.end()) return;
    if (state.store && !state.store->append_relay_frame(id, frame)) return;
    it->second.relay_frames.push_back(frame);
}

void install_api_routes(TestServer& server, const std::shared_ptr<ApiServerState>& state) {
    auto st = state.get();
    // Handlers hold the state through the server's route table; the caller keeps its own reference.
    auto keep = [state](auto handler) { return [state, handler](const Request& r) { return handler(r); }; };

    server.add_route("GET", "/desktop/signin", keep([st](const Request& r) {
        auto port = r.query_value("port");
        auto browser_state = r.query_value("state");
        auto challenge = r.query_value("challenge");
        // Only ever send the browser back to a loopback port.
        if (!port || !all_digits(*port) || !browser_state || !challenge)
            return Response::text("missing port, state or challenge", 400);
        // The code remembers its challenge until a token request uses it up.
        auto code = "code_" + random_hex(12);
        {
            std::lock_guard lock(st->mutex);
            st->codes[code] = *challenge;
        }
        return Response::redirect("http://127.0.0.1:" + *port + "/callback?state=" + *browser_state + "&code=" + code);
    }));

    server.add_route("POST", "/api/desktop/token", keep([st](const Request& r) {
        // Parsing without exceptions turns malformed JSON into a discarded value, which then fails
        // is_object.
        auto body = json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("code") || !body.contains("verifier")) return error_json(400, "bad_request");
        std::lock_guard lock(st->mutex);
        auto code = body["code"].get<std::string>();
        auto it = st->codes.find(code);
        if (it == st->codes.end()) return error_json(400, "invalid_grant");
        auto challenge = it->second;
        // The code is erased before the verifier is checked, so a wrong verifier also uses up the
        // code.
        st->codes.erase(it);
        if (sha256_base64url(body["verifier"].get<std::string>()) != challenge) return error_json(400, "invalid_grant");
        st->device_labels.push_back(body.value("deviceLabel", ""));
        // Every successful exchange grants the same grant_token, so the token set holds it once
        // however many devices sign in.
        st->tokens.insert(st->grant_token);
        if (auto failed = save_server(*st)) return *failed;
        return Response::json(json{{"token", st->grant_token}, {"user", st->grant_user}}.dump());
    }));

    server.add_route("GET", "/api/mobile/session", keep([st](const Request& r) {
        std::lock_guard lock(st->mutex);
        auto token = bearer(r);
        // A known token gets the user; an unknown token gets user null and signedOut true; no
        // token gets only user null.
        json answer = {{"accounts", st->accounts}, {"user", nullptr}};
        if (token && st->tokens.count(*token)) answer["user"] = st->grant_user;
        if (token && !st->tokens.count(*token)) answer["signedOut"] = true;
        return Response::json(answer.dump());
    }));

    server.add_route("DELETE", "/api/mobile/session", keep([st](const Request& r) {
        std::lock_guard lock(st->mutex);
        // A missing or unknown token still gets 204.
        if (auto token = bearer(r)) st->tokens.erase(*token);
        if (auto failed = save_server(*st)) return *failed;
        return Response::empty(204);
    }));

    server.add_route("POST", "/api/zolviks", keep([st](const Request& r) {
        std::lock_guard lock(st->mutex);
        auto token = bearer(r);
        // Sign-in is required only while accounts is set.
        if (st->accounts && (!token || !st->tokens.count(*token))) return error_json(401, "sign_in_required");
        auto body = json::parse(r.body, nullptr, false);
        FakeRecording rec;
        // The id counter moves on even when a save below fails, so a retry is given a new id.
        rec.id = fake_recording_id(st->next_id++);
        rec.relay_owner = "owner_" + random_hex(8);
        if (body.is_object() && body.contains("requestId")) rec.request_id = body["requestId"].get<std::string>();
        auto answer = nlohmann::ordered_json{{"id", rec.id},
                                             {"capMs", st->cap_ms},
                                             {"wsAudioPath", "/api/zolviks/" + rec.id + "/audio"},
                                             {"relayOwner", rec.relay_owner}};
        if (auto failed = save_server(*st)) return *failed;
        // Server state is saved before the recording, and the recording is kept in memory only
        // after both saves have succeeded.
        if (auto failed = save(*st, rec)) return *failed;
        st->recordings[rec.id] = std::move(rec);
        return Response::json(answer.dump(), 201);
    }));

    server.add_route("DELETE", "/api/zolviks/{id}", keep([st](const Request& r) {
        std::lock_guard lock(st->mutex);
        auto it = st->recordings.find(r.param("id"));
        if (it == st->recordings.end()) return error_json(404, "not_found");
        it->second.cancelled = true;
        if (auto failed = save(*st, it->second)) return *failed;
        return Response::empty(204);
    }));

    server.add_route("POST", "/api/zolviks/{id}/video-chunks", keep([st](const Request& r) {
        std::lock_guard lock(st->mutex);
        auto it = st->recordings.find(r.param("id"));
        if (it == st->recordings.end()) return error_json(404, "not_found");
        auto& rec = it->second;
        // A commit requires every segment from 0 up to declared minus one: declared 3 with
        // segments 0 and 2 present answers 409.
        if (r.query_value("commit") == "1") {
            auto declared = number(r.query_value("declared"));
            if (!declared || beyond_any_recording(*st, *declared)) return error_json(400, "bad_declared");
            if (!missing_below(rec, *declared).empty()) return error_json(409, "missing_chunks");
            rec.declared = *declared;
            rec.committed = true;
            if (auto failed = save(*st, rec)) return *failed;
            return Response::empty(204);
        }
        // Sending the same seq twice replaces the earlier body.
        auto seq = number(r.query_value("seq"));
        if (!seq) return error_json(400, "bad_seq");
        if (st->store && !st->store->save_segment(rec.id, *seq, r.body)) return error_json(500, "store_failed");
        rec.segments[*seq] = r.body;
        return Response::empty(204);
    }));

    server.add_route("GET", "/api/zolviks/{id}/video-chunks", keep([st](const Request& r) {
        std::lock_guard lock(st->mutex);
        auto it = st->recordings.find(r.param("id"));
        if (it == st->recordings.end()) return error_json(404, "not_found");
        // A missing or malformed declared counts as 0 and gives an empty list.
        auto declared = number(r.query_value("declared")).value_or(0);
        if (beyond_any_recording(*st, declared)) return error_json(400, "bad_declared");
        return Response::json(json{{"missing", missing_below(it->second, declared)}}.dump());
    }));

    server.add_route("POST", "/api/zolviks/{id}/stop", keep([st](const Request& r) {
        std::lock_guard lock(st->mutex);
        auto it = st->recordings.find(r.param("id"));
        if (it == st->recordings.end()) return error_json(404, "not_found");
        auto body = nlohmann::ordered_json::parse(r.body, nullptr, false);
        if (!body.is_object()) return error_json(400, "bad_request");
        // A missing expectedVideoChunks counts as 0, which never commits the recording on its own.
        auto expected = body.value("expectedVideoChunks", std::uint64_t{0});
        if (beyond_any_recording(*st, expected)) return error_json(400, "bad_expected_video_chunks");
        auto& rec = it->second;
        rec.stop_bodies.push_back(body);
        // A committed recording stays committed; expected 0 leaves the flag as it was.
        rec.committed = rec.committed || (expected > 0 && missing_below(rec, static_cast<std::uint32_t>(expected)).empty());
        if (auto failed = save(*st, rec)) return *failed;
        return Response::json(json{{"committed", rec.committed}}.dump());
    }));

    // One shape for three list routes: list picks the FakeRecording vector that gets the entry,
    // and query chooses between keeping the query string (frames, whose body is an image) and
    // keeping the body.
    auto small_post = [&](const char* pattern, std::vector<std::string> FakeRecording::*list, bool query) {
        server.add_route("POST", pattern, keep([st, list, query](const Request& r) {
            std::lock_guard lock(st->mutex);
            auto it = st->recordings.find(r.param("id"));
            if (it == st->recordings.end()) return error_json(404, "not_found");
            auto& rec = it->second;
            // The image is numbered by the frame count before this post, so the first frame's
            // image is saved as index 0.
            if (query && st->store && !st->store->save_frame_image(rec.id, rec.frames.size(), r.body))
                return error_json(500, "store_failed");
            (rec.*list).push_back(query ? r.target.substr(r.target.find('?') + 1) : r.body);
            if (auto failed = save(*st, rec)) {
                // Taken back, so the program's retry of a post the store refused is not kept twice.
                (rec.*list).pop_back();
                return *failed;
            }
            // The image joins frame_images only after the recording has been saved.
            if (query) rec.frame_images.push_back(r.body);
            return Response::empty(204);
        }));
    };
    small_post("/api/zolviks/{id}/frames", &FakeRecording::frames, true);
    small_post("/api/zolviks/{id}/signals", &FakeRecording::signals, false);
    small_post("/api/zolviks/{id}/pointer", &FakeRecording::pointers, false);

    server.add_route("GET", "/api/zolvik-requests/{id}", keep([st](const Request& r) {
        std::lock_guard lock(st->mutex);
        auto token = bearer(r);
        if (st->accounts && (!token || !st->tokens.count(*token))) return error_json(401, "sign_in_required");
        auto it = st->requests.find(r.param("id"));
        if (it == st->requests.end()) return error_json(404, "not_found");
        // The stored request object is answered with its id added under "id".
        json answer = it->second;
        answer["id"] = it->first;
        return Response::json(answer.dump());
    }));

    // The result page routes are given the same shared state.
    install_result_page_routes(server, state);
}

}  // namespace zolvik::test

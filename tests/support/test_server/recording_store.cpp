/*
 * Keeps the fake server's state as files under one root: JSON for the server's counters and for
 * each recording's API facts, one file for each segment and each picture, and a relay audio log
 * where each frame follows its length. Whole files go through write_whole, which first makes the
 * private folders it needs; append_relay_frame is the one writer that adds to a file in place.
 * load_recordings rebuilds each FakeRecording from recording.json first, then fills in its
 * segments, pictures and audio from their own files.
 */
#include "support/test_server/recording_store.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "runtime/durable_file.h"
#include "support/test_server/api_routes.h"

namespace zolvik::test {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

Result<std::string> read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return make_error("cannot read " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The store holds the device tokens it granted and what was recorded: like the program's own files, for
// the owner's eyes only, whatever the file-creation mask. Every folder below the root down to `folder` is
// made (or narrowed to) 0700, and so is the root when the store makes it. A root that was there already
// is a folder the store was given, perhaps a shared one such as /tmp: its mode is its owner's business.
Result<void> make_private_folders(const fs::path& root, const fs::path& folder) {
    auto at = root;
    std::error_code given;
    // An error from is_directory counts as "not a folder", so the store then tries to make the
    // root; `given` only keeps is_directory from throwing.
    auto made = fs::is_directory(root, given) ? std::error_code() : make_private_dir(at);
    // Example: root /s and folder /s/recordings/rec1/segments walk through recordings, rec1 and
    // segments, making each in turn. A folder equal to the root yields only ".", which stops the
    // walk.
    for (const auto& part : folder.lexically_relative(root)) {
        if (made || part == ".") break;
        at /= part;
        made = make_private_dir(at);
    }
    // The walk stops right after a failed make, so `at` names the folder that could not be made.
    if (made) return make_error("cannot make " + at.string() + ": " + made.message());
    return ok();
}

// Written beside the target and renamed over it, so a reader (or a restart after a kill) sees either
// the old file or the new one.
Result<void> write_whole(const fs::path& root, const fs::path& file, std::string_view bytes) {
    if (auto made = make_private_folders(root, file.parent_path()); !made) return made;
    // The temporary file sits in the target's own folder under the target's name plus ".partial",
    // for example segments/3.mp4.partial.
    auto partial = file;
    partial += ".partial";
    if (auto error = replace_file_durably(file, partial, bytes, FileAccess::OwnerOnly))
        return make_error("cannot write " + file.string() + ": " + error.message());
    return ok();
}

// File names of the form "{n}{suffix}" with n a plain decimal number that fits `limit`.
std::map<std::uint64_t, fs::path> numbered_files(const fs::path& folder, std::string_view suffix, std::uint64_t limit) {
    std::map<std::uint64_t, fs::path> out;
    std::error_code error;
    // A listing error, a missing folder included, ends the loop quietly and keeps what was read so
    // far; a recording with no segments folder simply has no segments.
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        auto name = it->path().filename().string();
        if (!name.ends_with(suffix)) continue;
        auto digits = name.substr(0, name.size() - suffix.size());
        // With at most 10 digits, stoull stays far below 2^64. The limit check then drops numbers
        // above the limit, such as 9999999999 when the limit is UINT32_MAX, so callers can narrow
        // the number to 32 bits without loss.
        if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        auto n = std::stoull(digits);
        if (n <= limit) out.emplace(n, it->path());
    }
    return out;
}

std::vector<std::string> read_relay_frames(const fs::path& file) {
    std::vector<std::string> frames;
    auto bytes = read_whole(file);
    // A missing or unreadable audio file means no frames, not an error.
    if (!bytes) return frames;
    const auto& data = bytes.value();
    std::size_t at = 0;
    while (at + 4 <= data.size()) {
        std::uint32_t length = 0;
        // The length is little-endian, matching append_relay_frame: the bytes 10 00 00 00 mean 16.
        for (int i = 0; i < 4; ++i) length |= std::uint32_t(static_cast<unsigned char>(data[at + i])) << (8 * i);
        at += 4;
        // A frame cut short by a kill is the last one; it is dropped.
        if (length > data.size() - at) break;
        frames.push_back(data.substr(at, length));
        at += length;
    }
    return frames;
}

// Segments, pictures and relay audio are left out because each lives in its own file. An empty
// optional is written as JSON null, so every key that from_json reads with at() is present.
ordered_json to_json(const FakeRecording& rec) {
    ordered_json out;
    out["id"] = rec.id;
    out["requestId"] = rec.request_id ? ordered_json(*rec.request_id) : ordered_json(nullptr);
    out["relayOwner"] = rec.relay_owner;
    out["cancelled"] = rec.cancelled;
    out["stopBodies"] = rec.stop_bodies;
    out["declared"] = rec.declared ? ordered_json(*rec.declared) : ordered_json(nullptr);
    out["committed"] = rec.committed;
    out["signals"] = rec.signals;
    out["pointers"] = rec.pointers;
    out["frames"] = rec.frames;
    return out;
}

Result<FakeRecording> from_json(const std::string& text) {
    // Parsing without exceptions gives a discarded value on bad text, and that value fails the
    // is_object check.
    auto doc = ordered_json::parse(text, nullptr, false);
    if (!doc.is_object()) return make_error("not a JSON object");
    FakeRecording rec;
    try {
        // at() throws on a missing key or a value of the wrong type, and the catch turns that into
        // an error. A requestId that is not a string, or a declared that is not unsigned, is read
        // as absent instead of failing.
        rec.id = doc.at("id").get<std::string>();
        if (doc.at("requestId").is_string()) rec.request_id = doc["requestId"].get<std::string>();
        rec.relay_owner = doc.at("relayOwner").get<std::string>();
        rec.cancelled = doc.at("cancelled").get<bool>();
        for (const auto& body : doc.at("stopBodies")) rec.stop_bodies.push_back(body);
        if (doc.at("declared").is_number_unsigned()) rec.declared = doc["declared"].get<std::uint32_t>();
        rec.committed = doc.at("committed").get<bool>();
        rec.signals = doc.at("signals").get<std::vector<std::string>>();
        rec.pointers = doc.at("pointers").get<std::vector<std::string>>();
        rec.frames = doc.at("frames").get<std::vector<std::string>>();
    } catch (const json::exception& error) {
        return make_error(error.what());
    }
    return rec;
}

}  // namespace

// The allowed characters exclude "/" and ".", so an id is always a single path part and can never
// be ".." or reach outside recordings/.
bool storable_id(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
           });
}

// Every path that contains an id is built here, so a bad id is refused before any file is touched.
Result<fs::path> RecordingStore::folder_of(std::string_view id) const {
    if (!storable_id(id)) return make_error("not a recording id");
    return root_ / "recordings" / std::string(id);
}

Result<void> RecordingStore::open() {
    if (auto made = make_private_folders(root_, root_ / "recordings"); !made) return made;
    // A default server.json is written only when none exists, so the next_id and tokens kept by an
    // earlier run survive a reopen.
    if (!fs::exists(root_ / "server.json")) return save_server_state(StoredServerState{});
    return ok();
}

Result<std::map<std::string, FakeRecording>> RecordingStore::load_recordings() const {
    std::map<std::string, FakeRecording> out;
    std::error_code error;
    for (auto it = fs::directory_iterator(root_ / "recordings", error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const auto id = it->path().filename().string();
        // Names that are no recording id, and plain files, are skipped.
        if (!storable_id(id) || !it->is_directory()) continue;
        auto text = read_whole(it->path() / "recording.json");
        // A folder with no readable recording.json is skipped silently, while a malformed one
        // fails the whole load.
        if (!text) continue;
        auto rec = from_json(text.value());
        if (!rec) return make_error("cannot read recording " + id + ": " + rec.error());
        // The file's own id must match its folder name, so the map key and FakeRecording::id
        // agree.
        if (rec->id != id) return make_error("recording " + id + " names itself " + rec->id);
        for (const auto& [seq, file] : numbered_files(it->path() / "segments", ".mp4", UINT32_MAX)) {
            auto bytes = read_whole(file);
            // Any segment file that cannot be read fails the whole load.
            if (!bytes) return std::move(bytes).take_error();
            rec->segments[static_cast<std::uint32_t>(seq)] = std::move(bytes).value();
        }
        // Pictures keep their post's position; one lost to a kill stays an empty slot.
        rec->frame_images.assign(rec->frames.size(), std::string());
        for (const auto& [index, file] : numbered_files(it->path() / "frames", ".jpg", UINT32_MAX)) {
            // A picture whose index has no recorded query has no slot and is ignored.
            if (index >= rec->frames.size()) continue;
            if (auto bytes = read_whole(file)) rec->frame_images[index] = std::move(bytes).value();
        }
        rec->relay_frames = read_relay_frames(it->path() / "relay-audio");
        out.emplace(id, std::move(rec).value());
    }
    // A listing error found after the loop fails the load, and the recordings read before it are
    // dropped with it.
    if (error) return make_error("cannot list " + (root_ / "recordings").string() + ": " + error.message());
    return out;
}

Result<StoredServerState> RecordingStore::load_server_state() const {
    auto text = read_whole(root_ / "server.json");
    if (!text) return std::move(text).take_error();
    auto doc = json::parse(text.value(), nullptr, false);
    StoredServerState state;
    // On a non-const json, operator[] adds null for a missing key; null is neither unsigned nor an
    // array, so a missing key is refused. The is_object check comes first, so operator[] is never
    // used on a non-object.
    if (!doc.is_object() || !doc["nextId"].is_number_unsigned() || !doc["tokens"].is_array())
        return make_error("server.json is not what this server writes");
    state.next_id = doc["nextId"].get<std::uint64_t>();
    for (const auto& token : doc["tokens"])
        if (token.is_string()) state.tokens.insert(token.get<std::string>());
    return state;
}

Result<void> RecordingStore::save_server_state(const StoredServerState& state) const {
    // The std::set serializes as a JSON array in sorted order, which load_server_state reads back
    // into the set.
    json doc = {{"nextId", state.next_id}, {"tokens", state.tokens}};
    return write_whole(root_, root_ / "server.json", doc.dump(2));
}

Result<void> RecordingStore::save_recording(const FakeRecording& recording) const {
    auto folder = folder_of(recording.id);
    if (!folder) return std::move(folder).take_error();
    return write_whole(root_, folder.value() / "recording.json", to_json(recording).dump(2));
}

Result<void> RecordingStore::save_segment(std::string_view id, std::uint32_t seq, std::string_view bytes) const {
    auto folder = folder_of(id);
    if (!folder) return std::move(folder).take_error();
    // The plain decimal name is the form numbered_files reads back when loading.
    return write_whole(root_, folder.value() / "segments" / (std::to_string(seq) + ".mp4"), bytes);
}

Result<void> RecordingStore::save_frame_image(std::string_view id, std::size_t index, std::string_view jpeg) const {
    auto folder = folder_of(id);
    if (!folder) return std::move(folder).take_error();
    return write_whole(root_, folder.value() / "frames" / (std::to_string(index) + ".jpg"), jpeg);
}

Result<void> RecordingStore::append_relay_frame(std::string_view id, std::string_view frame) const {
    auto folder = folder_of(id);
    if (!folder) return std::move(folder).take_error();
    // Unlike write_whole, this does not go through a ".partial" file, so the folder is made here
    // directly.
    if (auto made = make_private_folders(root_, folder.value()); !made) return made;
    std::string record(4, '\0');
    // A 4-byte little-endian length goes before the frame, the form read_relay_frames expects.
    for (int i = 0; i < 4; ++i) record[i] = static_cast<char>((frame.size() >> (8 * i)) & 0xff);
    record += frame;
    // O_APPEND adds the record at the end of the file, and 0600 applies only when this call
    // creates the file. A kill in the middle of a write can leave a short last record, which
    // read_relay_frames drops.
    const int fd = ::open((folder.value() / "relay-audio").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // A short write counts as a failure, the same as an error.
    const bool out = fd >= 0 && ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    if (fd >= 0) ::close(fd);
    if (!out) return make_error("cannot append to the relay audio of " + std::string(id));
    return ok();
}

}  // namespace zolvik::test

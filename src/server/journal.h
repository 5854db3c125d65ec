#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/result.h"
#include "server/records.h"

namespace zolvik {

struct App;

//! The journal of one recording: what the outbox needs to finish it on the server later. Fields are in
//! the order of the keys in the file.
struct Entry {
    std::string id;
    std::string server;
    std::uint32_t total = 0;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> relay_owner;
    std::string reason = "disconnected";
    std::vector<AudioGap> audio_gaps;
    bool stopped = false;
    //! Nothing until the stop call has settled whether the total still has to be declared.
    std::optional<bool> declared;
    //! Wall-clock milliseconds since the Unix epoch.
    std::uint64_t created_at = 0;

    bool operator==(const Entry&) const = default;
};

inline constexpr std::string_view kOutboxDir = "outbox";
inline constexpr std::string_view kSegmentsDir = "segments";
inline constexpr std::string_view kJournalEnding = ".json";
inline constexpr std::string_view kJournalTempEnding = ".json.tmp";

//! Wall-clock milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_millis_now();
//! `at` in milliseconds since the Unix epoch; 0 before it.
std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point at);

//! A journal as the start flow first writes it: nothing uploaded, stop reason "disconnected".
Entry new_entry(std::string id, std::string server, std::uint64_t created_at);

//! A copy of `text` when it is exactly 12 bytes of ASCII letters, digits, "_" and "-".
std::optional<std::string> check_zolvik_id(std::string_view text);

//! True when the parent of `path` is `base`, compared component by component (repeated separators, a
//! trailing separator and "." components do not count).
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& base);

//! The application data directory joined with `name`; the temporary directory stands in when there is
//! no data directory. Nothing is created.
std::filesystem::path app_data_subdir(const App& app, std::string_view name);

//! `base`/`id` for a valid id, else nothing.
std::optional<std::filesystem::path> segment_dir_for(const std::filesystem::path& base, std::string_view id);
//! `base`/`id``ending` for a valid id, else nothing.
std::optional<std::filesystem::path> journal_path(const std::filesystem::path& base, std::string_view id,
                                                  std::string_view ending);

//! The total that covers segment `seq` (one more than it), held at the largest total a journal can keep
//! rather than wrapping to 0.
constexpr std::uint32_t total_through(std::uint32_t seq) { return seq == UINT32_MAX ? seq : seq + 1; }

//! One line of compact JSON, the ten keys in field order, no trailing newline.
std::string serialize_entry(const Entry& entry);
//! Reads a journal's text: keys in any order, unknown keys ignored; a missing required key, a repeated
//! key, a wrong type or range, or trailing text is an error.
Result<Entry> parse_entry(std::string_view text);

//! Replaces the recording's journal in one step (written to a temporary file, flushed to disk, renamed,
//! and the directory flushed), readable by its owner alone. An invalid id is logged and writes nothing.
//! Answers why the journal could not be written (nothing when it was); callers that cannot act on it
//! ignore it.
std::error_code write_journal(const std::filesystem::path& outbox, const Entry& entry);
//! Deletes the journal; every failure (a missing file included) is ignored.
void remove_journal(const std::filesystem::path& outbox, std::string_view id);
//! A journal file that could not be read or parsed, and when it was last written.
struct UnreadableJournal {
    std::filesystem::path path;
    std::uint64_t modified_ms = 0;
};

//! Every readable journal in listing order; invalid ids are skipped with a warning, and whatever is not a
//! regular file is passed over. Regular files that cannot be read or parsed are skipped, and listed in
//! `unreadable` when it is given.
std::vector<Entry> load_journals(const std::filesystem::path& outbox, std::vector<UnreadableJournal>* unreadable = nullptr);

//! A kept segment file's sequence number and path: the name must be a decimal number of at most
//! 4294967295 with an optional leading "+".
std::optional<std::pair<std::uint32_t, std::filesystem::path>> segment_from_dir_entry(
    const std::filesystem::directory_entry& entry);

}  // namespace zolvik

/*
 * Keeps the outbox's journals on disk: one JSON file per recording, named by its id, written
 * through a temp file with owner-only access and read back by listing the folder. Every id is
 * checked before a path is built. An id is exactly twelve letters, digits, '_' or '-', so it
 * cannot name a parent folder or a sub-path. `serialize_entry` and `parse_entry` are a pair over
 * the same ten keys, with null for an absent optional. Loading skips anything that is not a
 * regular file, reports the files it cannot parse with their modification time, and drops entries
 * whose stored id fails the check.
 */
#include "server/journal.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state/app.h"
#include "runtime/durable_file.h"
#include "runtime/json.h"
#include "runtime/log.h"
#include "server/log_targets.h"

namespace zolvik {

namespace fs = std::filesystem;

namespace {

bool id_byte(unsigned char c) {
    // ASCII ranges only, so the result never depends on the locale as `isalnum` can.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::vector<fs::path> plain_components(const fs::path& path) {
    // Empty and "." parts are dropped, so "out/./x/" and "out/x" give the same list; a trailing
    // slash yields an empty part.
    std::vector<fs::path> parts;
    for (const auto& part : path) {
        if (part.empty() || part == ".") continue;
        parts.push_back(part);
    }
    return parts;
}

// What the listing found under a journal's name. Only regular files are read: opening a FIFO would wait
// for a writer forever, and would hold up every journal after it.
struct ListedFile {
    bool regular = false;
    // Left empty when the file could not be opened or read, which the loader counts as unreadable.
    std::optional<std::string> text;
    std::uint64_t modified_ms = 0;
};

std::uint64_t modified_ms(const fs::path& path) {
    std::error_code ec;
    auto modified = fs::last_write_time(path, ec);
    // 0 stands for a time that cannot be read.
    if (ec) return 0;
    return millis_since_epoch(std::chrono::file_clock::to_sys(modified));
}

ListedFile read_listed_file(const fs::path& path) {
    ListedFile out;
    // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer, and O_NOCTTY
    // keeps a terminal device from becoming the controlling terminal.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // A file that exists but may not be opened is still a journal nobody can read.
        std::error_code ec;
        out.regular = fs::is_regular_file(path, ec);
        if (out.regular) out.modified_ms = modified_ms(path);
        return out;
    }
    struct stat info {};
    // The type is checked on the opened descriptor, so it describes the file that is actually
    // read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return out;
    }
    out.regular = true;
    out.modified_ms = modified_ms(path);
    std::string text;
    std::array<char, 8192> buffer;
    for (;;) {
        auto n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // Only an interrupted read is retried; any other error leaves `text` unset.
            if (errno == EINTR) continue;
            ::close(fd);
            return out;
        }
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    out.text = std::move(text);
    return out;
}

}  // namespace

std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point at) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    // Times before the epoch clamp to 0 rather than wrapping to a huge unsigned value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_millis_now() { return millis_since_epoch(std::chrono::system_clock::now()); }

Entry new_entry(std::string id, std::string server, std::uint64_t created_at) {
    Entry entry;
    entry.id = std::move(id);
    entry.server = std::move(server);
    entry.created_at = created_at;
    return entry;
}

std::optional<std::string> check_zolvik_id(std::string_view text) {
    // For example, "abc_DEF-1234" passes, and "abc/def..123" fails on '/' and '.'.
    if (text.size() != 12) return std::nullopt;
    for (char c : text)
        if (!id_byte(static_cast<unsigned char>(c))) return std::nullopt;
    return std::string(text);
}

bool path_inside(const fs::path& path, const fs::path& base) {
    // Only the parent is compared, so `path` must sit directly in `base`. Comparing parts as well
    // lets "out/" match "out".
    auto parent = path.parent_path();
    if (parent.native() == base.native()) return true;
    return plain_components(parent) == plain_components(base);
}

fs::path app_data_subdir(const App& app, std::string_view name) {
    auto data = app.data_dir();
    fs::path root = data ? *data : fs::temp_directory_path() / kAppIdentifier;
    return root / name;
}

std::optional<fs::path> segment_dir_for(const fs::path& base, std::string_view id) {
    auto checked = check_zolvik_id(id);
    if (!checked) return std::nullopt;
    auto joined = base / *checked;
    auto rest = joined.lexically_relative(base);
    // `rest` must be exactly the id: "abc_DEF-1234" joined to "/data/seg" gives back just that one
    // part.
    if (plain_components(rest) != std::vector<fs::path>{fs::path(*checked)}) return std::nullopt;
    if (!path_inside(joined, base)) return std::nullopt;
    return joined;
}

std::optional<fs::path> journal_path(const fs::path& base, std::string_view id, std::string_view ending) {
    auto checked = check_zolvik_id(id);
    if (!checked) return std::nullopt;
    auto joined = base / (*checked + std::string(ending));
    if (!path_inside(joined, base)) return std::nullopt;
    return joined;
}

std::string serialize_entry(const Entry& entry) {
    // `OrderedJson` keeps the keys in this order, and the two optionals are written as null, never
    // left out.
    OrderedJson out = OrderedJson::object();
    out["id"] = entry.id;
    out["server"] = entry.server;
    out["total"] = entry.total;
    out["durationMs"] = entry.duration_ms;
    out["relayOwner"] = entry.relay_owner ? OrderedJson(*entry.relay_owner) : OrderedJson(nullptr);
    out["reason"] = entry.reason;
    OrderedJson gaps = OrderedJson::array();
    for (const auto& gap : entry.audio_gaps) gaps.push_back(OrderedJson::array({gap.from_ms, gap.to_ms}));
    out["audioGaps"] = std::move(gaps);
    out["stopped"] = entry.stopped;
    out["declared"] = entry.declared ? OrderedJson(*entry.declared) : OrderedJson(nullptr);
    out["createdAt"] = entry.created_at;
    return to_compact(out);
}

Result<Entry> parse_entry(std::string_view text) {
    using K = FieldKind;
    // `v[i]` below follows this table's order, so reordering it shifts every index used after.
    static constexpr std::array<FieldSpec, 10> fields{{
        {"id", K::String, true, false},
        {"server", K::String, true, false},
        {"total", K::Unsigned, true, false},
        {"durationMs", K::Unsigned, true, false},
        {"relayOwner", K::String, false, true},
        {"reason", K::String, true, false},
        {"audioGaps", K::Array, true, false},
        {"stopped", K::Bool, true, false},
        {"declared", K::Bool, false, true},
        {"createdAt", K::Unsigned, true, false},
    }};
    auto parsed = parse_strict(text);
    if (!parsed) return std::move(parsed).take_error();
    auto read = read_record(parsed.value(), fields);
    if (!read) return std::move(read).take_error();
    auto& v = read.value();

    Entry entry;
    entry.id = v[0].get<std::string>();
    entry.server = v[1].get<std::string>();
    auto total = v[2].get<std::uint64_t>();
    // The file holds a 64-bit number but `Entry` keeps 32 bits: 4294967296 is refused instead of
    // wrapping to 0.
    if (total > std::numeric_limits<std::uint32_t>::max()) return make_error("`total` out of range");
    entry.total = static_cast<std::uint32_t>(total);
    entry.duration_ms = v[3].get<std::uint64_t>();
    if (!v[4].is_null()) entry.relay_owner = v[4].get<std::string>();
    entry.reason = v[5].get<std::string>();
    for (const auto& gap : v[6]) {
        // A single malformed gap fails the whole entry.
        if (!gap.is_array() || gap.size() != 2 || !is_unsigned_integer(gap[0]) || !is_unsigned_integer(gap[1]))
            return make_error("`audioGaps`: each gap is two unsigned numbers");
        entry.audio_gaps.push_back(AudioGap{gap[0].get<std::uint64_t>(), gap[1].get<std::uint64_t>()});
    }
    entry.stopped = v[7].get<bool>();
    if (!v[8].is_null()) entry.declared = v[8].get<bool>();
    entry.created_at = v[9].get<std::uint64_t>();
    return entry;
}

std::error_code write_journal(const fs::path& outbox, const Entry& entry) {
    // Both names are checked before the folder is made, so a bad id creates nothing on disk.
    auto final_path = journal_path(outbox, entry.id, kJournalEnding);
    auto temp_path = journal_path(outbox, entry.id, kJournalTempEnding);
    if (!final_path || !temp_path) {
        log::target(kOutboxTarget)->error("[zolvik/outbox] not writing a journal for an id that is not a zolvik id");
        return std::make_error_code(std::errc::invalid_argument);
    }
    // The write below fails on its own when the folder could not be made.
    make_private_dir(outbox);
    // A journal carries the recording's owner token: nobody else on the machine reads it.
    return replace_file_durably(*final_path, *temp_path, serialize_entry(entry), FileAccess::OwnerOnly);
}

void remove_journal(const fs::path& outbox, std::string_view id) {
    // An invalid id or a missing file is not an error; nothing is removed or reported.
    auto path = journal_path(outbox, id, kJournalEnding);
    if (!path) return;
    std::error_code ignored;
    fs::remove(*path, ignored);
}

// `unreadable` may be null when the caller only wants the entries.
std::vector<Entry> load_journals(const fs::path& outbox, std::vector<UnreadableJournal>* unreadable) {
    std::vector<Entry> out;
    std::error_code error;
    fs::directory_iterator it(outbox, error);
    if (error) return out;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        // A listing error stops the scan but keeps the entries found so far.
        if (error) break;
        const auto& path = it->path();
        // Only names whose last extension equals `kJournalEnding` are read.
        if (path.extension() != kJournalEnding) continue;
        auto file = read_listed_file(path);
        if (!file.regular) continue;
        // A regular file that could not be opened or read is reported with its time, like one that
        // does not parse.
        auto entry = file.text ? parse_entry(*file.text) : make_error("cannot be read");
        if (!entry) {
            if (unreadable) unreadable->push_back(UnreadableJournal{path, file.modified_ms});
            continue;
        }
        // The stored id is checked too, since the file name alone does not tie the content to it.
        if (!check_zolvik_id(entry->id)) {
            log::target(kOutboxTarget)->warn("[zolvik/outbox] skipping a journal whose id is not a zolvik id");
            continue;
        }
        out.push_back(std::move(entry).value());
    }
    return out;
}

std::optional<std::pair<std::uint32_t, fs::path>> segment_from_dir_entry(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().native();
    std::string_view digits = name;
    // One leading '+' is allowed: "+0042" gives 42, while "", "+" and "12a" give nothing.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after every digit keeps `value` at 4294967295 or less before the next multiply,
        // so it never overflows; "4294967296" is refused.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return std::make_pair(static_cast<std::uint32_t>(value), entry.path());
}

}  // namespace zolvik

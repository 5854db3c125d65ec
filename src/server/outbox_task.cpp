#include "server/outbox_task.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "state/controller.h"
#include "runtime/log.h"
#include "server/api_client.h"
#include "server/device_token.h"
#include "server/endpoints.h"
#include "server/journal.h"
#include "server/kept_segment.h"
#include "server/uploader.h"
#include "server/log_targets.h"

namespace zolvik {

namespace fs = std::filesystem;

namespace {

// The task's loop logs as the recording session; its per-entry lines as the outbox.
auto outbox_log() { return log::target(kOutboxTarget); }

std::vector<std::pair<std::uint32_t, fs::path>> kept_segments(const fs::path& dir) {
    std::vector<std::pair<std::uint32_t, fs::path>> found;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (auto segment = segment_from_dir_entry(*it)) found.push_back(std::move(*segment));
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return found;
}

void forget(const fs::path& outbox, const fs::path& segment_dir, const std::string& id) {
    remove_journal(outbox, id);
    std::error_code ignored;
    fs::remove_all(segment_dir, ignored);
}

// A device token goes only to the server that issued it: the current server's token for its own
// recordings, and for a recording made on another server the token stored under that server's account.
std::optional<std::string> token_for_server(Controller& ctl, const std::string& server) {
    if (keychain_account(server) == keychain_account(ctl.snapshot_locked().server)) return ctl.device_token();
    return read_device_token(ctl.application(), server);
}

// The total a stop may declare: only the tail that can never come is cut, so the recording ends after
// the highest segment the server holds or a kept file can still give; holes below it stay holes, as at
// the finish. Segments refused for good in this task count as the server's, as they do at the finish.
// Any other answer by status (the recording deleted there, its token no longer valid, a server error)
// leaves the total as it is for the stop call, whose own answer settles the entry; waiting would keep
// the journal, and the outbox busy, for three days. Nothing when there is no answer, or a 409 asks for
// a later pass.
Task<std::optional<std::uint32_t>> total_that_can_be_had(const ApiClient& client, const Entry& entry,
                                                         const fs::path& segment_dir,
                                                         const std::set<std::uint32_t>& refused) {
    if (entry.total == 0) co_return entry.total;
    auto missing = co_await ask_missing_segments(client, entry.id, entry.total);
    if (!missing.ok()) {
        const auto& error = missing.error();
        if (error.is_status() && !error.has_status(409)) co_return entry.total;
        outbox_log()->info("[zolvik/outbox] {}: not yet ({})", entry.id, error.text());
        co_return std::nullopt;
    }
    auto gaps = missing.value();
    std::sort(gaps.begin(), gaps.end(), std::greater<>());
    gaps.erase(std::unique(gaps.begin(), gaps.end()), gaps.end());
    // Walking down from the top: the first number that is not the next gap below the total is held.
    auto total = entry.total;
    for (auto seq : gaps) {
        if (seq >= total) continue;
        if (seq != total - 1 || refused.count(seq)) break;
        std::error_code ec;
        if (fs::exists(segment_dir / std::to_string(seq), ec)) break;
        total = seq;
    }
    co_return total;
}

//! Works one journal as far as it can get now. `refused` keeps, across passes, the segments the server
//! refused for good.
Task<void> resume_entry(Controller& ctl, const OutboxOptions& options, const fs::path& outbox, Entry entry,
                        std::set<std::uint32_t>& refused) {
    auto live = options.live_id ? options.live_id(ctl) : std::nullopt;
    if (live == entry.id) co_return;

    auto client = new_api_client(entry.server, token_for_server(ctl, entry.server));
    if (options.request_timeout_cap) client.timeout_cap = options.request_timeout_cap;

    auto segment_dir = segment_dir_for(app_data_subdir(ctl.application(), kSegmentsDir), entry.id);
    if (!segment_dir) {
        log::target(kSessionTarget)->warn("[zolvik/outbox] skipping an entry whose id is not a zolvik id");
        co_return;
    }
    if (!segment_dir_names_recording(*segment_dir, entry.id)) {
        outbox_log()->error(
            "[zolvik/outbox] refusing to resume an entry whose id or segment directory is not a zolvik id");
        co_return;
    }

    auto now = options.now_ms ? options.now_ms() : unix_millis_now();
    auto age = now > entry.created_at ? now - entry.created_at : 0;
    if (age > options.age_limit_ms) {
        outbox_log()->warn("[zolvik/outbox] {}: giving up after three days", entry.id);
        forget(outbox, *segment_dir, entry.id);
        co_return;
    }

    auto kept = kept_segments(*segment_dir);
    // A program killed between keeping a segment and counting it leaves a file past the journal's total;
    // the total the server is told must cover every segment it is sent.
    if (!entry.stopped && !kept.empty() && kept.back().first >= entry.total &&
        total_through(kept.back().first) > entry.total) {
        entry.total = total_through(kept.back().first);
        write_journal(outbox, entry);
    }
    for (const auto& [seq, path] : kept) {
        // The recording's uploader is still posting this one: the entry waits for a later pass.
        auto claim = SegmentPostClaim::take(path);
        if (!claim) co_return;
        auto bytes = read_kept_segment(path);
        if (!bytes.ok()) continue;
        auto posted = co_await upload_chunk(client, entry.id, seq, std::move(bytes).value(), entry.relay_owner);
        std::error_code ignored;
        if (posted.ok()) {
            fs::remove(path, ignored);
            continue;
        }
        if (refused_for_good(posted.error())) {
            outbox_log()->warn("[zolvik/outbox] {}: segment {} refused: {}", entry.id, seq, posted.error().text());
            refused.insert(seq);
            fs::remove(path, ignored);
            continue;
        }
        outbox_log()->info("[zolvik/outbox] {}: not yet ({})", entry.id, posted.error().text());
        co_return;
    }

    if (!entry.stopped) {
        auto can_be_had = co_await total_that_can_be_had(client, entry, *segment_dir, refused);
        if (!can_be_had) co_return;
        if (*can_be_had < entry.total) {
            outbox_log()->warn(
                "[zolvik/outbox] {}: segment {} is neither on the server nor on disk; the recording ends there",
                entry.id, *can_be_had);
            entry.total = *can_be_had;
        }
        StopBody body;
        body.reason = entry.reason;
        body.duration_ms = entry.duration_ms;
        body.expected_video_chunks = entry.total;
        body.audio_gaps = entry.audio_gaps;
        body.relay_owner = entry.relay_owner;
        auto answer = co_await post_stop(client, entry.id, std::move(body));
        if (answer.ok()) {
            entry.stopped = true;
            entry.declared = answer.value().committed;
        } else if (answer.error().has_status(409) || !answer.error().is_status()) {
            co_return;
        } else {
            entry.stopped = true;
            entry.declared = false;
        }
        write_journal(outbox, entry);
    }

    if (!entry.declared.value_or(entry.stopped)) {
        auto outcome = co_await declare_video_total(client, entry.id, entry.total, entry.relay_owner);
        if (outcome == DeclareOutcome::Later) co_return;
        entry.declared = true;
        write_journal(outbox, entry);
    }

    forget(outbox, *segment_dir, entry.id);
    outbox_log()->info("[zolvik/outbox] {}: finished", entry.id);
}

// A journal that cannot be read is said once per task and kept, in case a newer program can read it,
// until it is as old as the limit for any journal; then it goes with its recording's segments.
void give_up_unreadable(const UnreadableJournal& file, std::uint64_t now, const OutboxOptions& options,
                        const fs::path& segments, std::set<fs::path>& reported) {
    auto name = file.path.stem().string();
    auto age = now > file.modified_ms ? now - file.modified_ms : 0;
    if (age <= options.age_limit_ms) {
        if (reported.insert(file.path).second)
            outbox_log()->warn("[zolvik/outbox] {}: the journal cannot be read", name);
        return;
    }
    outbox_log()->warn("[zolvik/outbox] {}: giving up after three days", name);
    std::error_code ignored;
    fs::remove(file.path, ignored);
    if (auto dir = segment_dir_for(segments, name)) fs::remove_all(*dir, ignored);
}

}  // namespace

void start_session_task_once(const std::shared_ptr<Controller>& ctl, OutboxOptions options) {
    if (ctl->outbox_running.exchange(1) == 1) return;
    spawn(kSessionTarget, resume_outbox(ctl, std::move(options)));
}

Task<void> resume_outbox(std::shared_ptr<Controller> ctl, OutboxOptions options) {
    // However the task ends (an exception or an abort included), a later finish must be able to start
    // the next one.
    struct ClearsRunning {
        Controller& ctl;
        ~ClearsRunning() { ctl.outbox_running.store(0); }
    } clears_running{*ctl};

    auto outbox = app_data_subdir(ctl->application(), kOutboxDir);
    auto segments = app_data_subdir(ctl->application(), kSegmentsDir);
    std::set<fs::path> reported;
    std::map<std::string, std::set<std::uint32_t>> refused;
    auto load = [&] {
        std::vector<UnreadableJournal> unreadable;
        auto entries = load_journals(outbox, &unreadable);
        auto now = options.now_ms ? options.now_ms() : unix_millis_now();
        for (const auto& file : unreadable) give_up_unreadable(file, now, options, segments, reported);
        return entries;
    };
    auto entries = load();
    while (!entries.empty()) {
        for (auto& entry : entries) {
            auto& refused_here = refused[entry.id];
            co_await resume_entry(*ctl, options, outbox, std::move(entry), refused_here);
        }
        entries = load_journals(outbox);
        if (entries.empty()) break;
        co_await sleep_for(options.pass_interval);
        entries = load();
    }
}

}  // namespace zolvik

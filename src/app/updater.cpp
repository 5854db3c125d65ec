/*
 * The background updater: after a first delay it runs passes until one installs a release,
 * sleeping a period after each pass that does not. A pass builds an updater from the application's
 * update service, checks the feed, refuses an offer that is not newer than the running version or
 * that has no writable bundle to replace, downloads the package, installs it on a blocking thread
 * and publishes the installed version. Checks and downloads are spawned coroutines raced against a
 * watcher; when a recording or an outbox send starts, the operation is cancelled and the step
 * starts over once the program is idle. Each race shares a RaceSlot and a cancel flag with its
 * operation, and the updater itself is shared with operations that outlive their race.
 */
#include "app/updater.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <tuple>

#include "state/controller.h"
#include "app/startup_steps.h"
#include "platform/update_service.h"
#include "runtime/log.h"
#include "runtime/sync.h"

namespace zolvik {
namespace {

using platform::AvailableUpdate;
using platform::CancelFlag;
using platform::DownloadedPackage;

// White space here is the ASCII controls from tab to carriage return, the space, and a fixed list
// of Unicode spaces and line separators.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes the UTF-8 sequence starting at `at`; answers the code point and its length, or a length of 0
// when the bytes there are not a sequence we care about (they are then never white space).
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    // The lead byte gives the length: from 0xc0 two bytes, from 0xe0 three, from 0xf0 four. A
    // stray continuation byte (0x80 to 0xbf), or a sequence cut off by the end of the text, gives
    // length 0.
    std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
    if (length == 0 || at + length > text.size()) return {0, 0};
    // Keeps the lead's payload bits. For "\xc2\xa0": 0xc2 & 0x1f = 2, then (2 << 6) | (0xa0 &
    // 0x3f) = 0xa0.
    char32_t value = lead & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) return {0, 0};
        value = (value << 6) | (byte(at + i) & 0x3f);
    }
    return {value, length};
}

// Trims each end one whole sequence at a time and stops at the first sequence that is not white
// space or cannot be decoded.
std::string_view trim_unicode_space(std::string_view text) {
    while (!text.empty()) {
        auto [c, length] = decode_at(text, 0);
        if (length == 0 || !is_unicode_space(c)) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        // Step back over continuation bytes to the start of the last sequence.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
        auto [c, length] = decode_at(text, start);
        // Stray continuation bytes can leave the backward step on a sequence that does not reach
        // the end; then nothing more is trimmed.
        if (length == 0 || start + length != text.size() || !is_unicode_space(c)) break;
        text.remove_suffix(length);
    }
    return text;
}

// Polls every `step` and returns at once when the program is already idle.
Task<void> wait_while_busy(Controller& ctl, Millis step) {
    while (updater_sees_busy(ctl)) co_await sleep_for(step);
}

// Where a dropped operation leaves its answer. The spawned operation owns a reference, so dropping
// it never waits for the transfer behind it.
template <class T>
struct RaceSlot {
    // Set only after `value` is stored, so a waiter that wakes on it and takes the mutex always
    // finds the answer.
    OneShot done;
    std::mutex mutex;
    std::optional<T> value;
};

// The operation is handed over as a started coroutine rather than a callable: GCC 12 mishandles
// closure parameters of coroutines. `keep_alive` holds the object the operation runs on.
template <class T>
Task<void> run_into(std::shared_ptr<RaceSlot<T>> slot, Task<T> operation, std::shared_ptr<void> keep_alive) {
    std::optional<T> value;
    try {
        // Exceptions become error values, so every T raced here must accept make_error's value, as
        // the Result types below do.
        value.emplace(co_await std::move(operation));
    } catch (const std::exception& e) {
        value.emplace(make_error(e.what()));
    } catch (...) {
        value.emplace(make_error("unknown failure"));
    }
    {
        std::lock_guard lock(slot->mutex);
        slot->value = std::move(value);
    }
    slot->done.set();
    // Releases this coroutine's hold on the updater once the operation has finished, even if its
    // race was dropped long before.
    keep_alive.reset();
}

enum class RaceEnd { Finished, Busy, OutOfTime };

template <class T>
struct Raced {
    RaceEnd end = RaceEnd::Finished;
    std::optional<T> value;
};

// Runs `op` while a watcher looks for a recording at once and then every watch step. The watcher or
// the limit wins by dropping the operation and raising its cancel flag.
template <class T>
Task<Raced<T>> race_busy_watcher(Controller& ctl, const UpdaterTimings& timings, std::optional<Millis> limit,
                                 const std::shared_ptr<void>& keep_alive,
                                 const std::function<Task<T>(CancelFlag)>& start) {
    auto slot = std::make_shared<RaceSlot<T>>();
    // Shared with the operation, which is expected to stop its transfer once this is raised.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Whichever way this ends (the operation answered, the watcher or the limit won, or the updater
    // itself was aborted), nothing is left transferring for nobody.
    struct RaiseOnExit {
        platform::CancelFlag flag;
        // Also raised after a finished race, when the operation has already ended.
        ~RaiseOnExit() { flag->store(true); }
    } raise_on_exit{cancel};
    spawn(kUpdaterTarget, run_into<T>(slot, start(cancel), keep_alive));

    using Clock = std::chrono::steady_clock;
    // With no limit the deadline is the clock's maximum, so OutOfTime can never happen.
    auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
    for (;;) {
        // Busy is checked before every wait, so a recording already under way stops the race at
        // once.
        if (updater_sees_busy(ctl)) {
            cancel->store(true);
            co_return Raced<T>{RaceEnd::Busy, std::nullopt};
        }
        auto now = Clock::now();
        if (now >= deadline) {
            cancel->store(true);
            co_return Raced<T>{RaceEnd::OutOfTime, std::nullopt};
        }
        Millis step = timings.watch_step;
        // The last wait is cut to the time left, rounded up: with a 500 ms watch step and 120.3 ms
        // left, it waits 121 ms.
        if (limit) step = std::min(step, std::chrono::ceil<Millis>(deadline - now));
        auto answered = slot->done.wait();
        // False after a full step without an answer; the loop then checks busy and the deadline
        // again.
        if (co_await with_timeout(step, std::move(answered))) {
            std::lock_guard lock(slot->mutex);
            co_return Raced<T>{RaceEnd::Finished, std::move(slot->value)};
        }
    }
}

// One pass: answers true once a release is installed.
Task<bool> updater_pass(Controller& ctl, const UpdaterTimings& timings) {
    auto log = log::target(kUpdaterTarget);
    auto* service = ctl.application().updates;
    if (service == nullptr) {
        log->warn("[zolvik/update] could not set up the check: {}", "no update service in this build");
        co_return false;
    }
    // A failed build ends this pass; run_updater tries again after its period.
    auto built = service->build(timings.request_timeout);
    if (!built) {
        log->warn("[zolvik/update] could not set up the check: {}", built.error());
        co_return false;
    }
    // Shared with dropped operations, which may still be finishing their transfer.
    std::shared_ptr<platform::Updater> updater = std::move(built.value());

    AvailableUpdate offer;
    for (;;) {
        co_await wait_while_busy(ctl, timings.busy_step);
        using Checked = Result<std::optional<AvailableUpdate>>;
        // Arguments are named rather than temporaries: GCC 12 can destroy a temporary inside a
        // co_await expression twice.
        std::function<Task<Checked>(CancelFlag)> start = [&](CancelFlag cancel) {
            return updater->check(std::move(cancel));
        };
        // Keeps the updater alive for the spawned operation even after this pass returns.
        std::shared_ptr<void> keep_alive = updater;
        auto raced = co_await race_busy_watcher<Checked>(ctl, timings, timings.check_limit, keep_alive, start);
        // Busy restarts the check from the beginning once the program is idle again.
        if (raced.end == RaceEnd::Busy) {
            log->info("[zolvik/update] the check was paused for a recording");
            continue;
        }
        if (raced.end == RaceEnd::OutOfTime) {
            log->warn("[zolvik/update] the check took longer than {} s",
                      std::chrono::duration<double>(timings.check_limit).count());
            co_return false;
        }
        // A finished race always holds a value, because run_into stores one on every path.
        auto& checked = *raced.value;
        if (!checked) {
            log->warn("[zolvik/update] the check failed: {}", checked.error());
            co_return false;
        }
        // A successful check without an offer means the running version is current.
        if (!checked.value()) {
            log->info("[zolvik/update] up to date");
            co_return false;
        }
        offer = std::move(*checked.value());
        break;
    }

    // Refuses offers that are not newer: "1.4.0" over "1.4.0-rc.1" passes, "1.4.0" over "1.4.0"
    // does not.
    if (!is_newer_version(offer.version, offer.current_version)) {
        log->warn("[zolvik/update] refusing {}: not newer than the running {}", offer.version, offer.current_version);
        co_return false;
    }
    log->info("[zolvik/update] {} is available (this is {})", offer.version, offer.current_version);

    std::optional<std::filesystem::path> bundle;
    // No executable path, or no writable bundle, ends the pass without downloading.
    if (auto executable = service->executable_path()) bundle = find_install_bundle(executable.value());
    if (!bundle) {
        log->warn(
            "[zolvik/update] {}: this app cannot replace itself where it is installed (needs an administrator, or "
            "it is not an installed app); not installing",
            offer.version);
        co_return false;
    }

    std::optional<DownloadedPackage> package;
    for (;;) {
        co_await wait_while_busy(ctl, timings.busy_step);
        using Downloaded = Result<DownloadedPackage>;
        std::function<Task<Downloaded>(CancelFlag)> start = [&](CancelFlag cancel) {
            return updater->download(offer, std::move(cancel));
        };
        std::shared_ptr<void> keep_alive = updater;
        // Downloads have no time limit; only the busy watcher can stop them.
        auto raced = co_await race_busy_watcher<Downloaded>(ctl, timings, std::nullopt, keep_alive, start);
        if (raced.end == RaceEnd::Busy) {
            log->info("[zolvik/update] {}: paused for a recording", offer.version);
            continue;
        }
        auto& downloaded = *raced.value;
        if (!downloaded) {
            log->warn("[zolvik/update] {}: the download failed: {}", offer.version, downloaded.error());
            co_return false;
        }
        package = std::move(downloaded.value());
        break;
    }

    // The install is not raced: it starts once the program is idle and then cannot be interrupted
    // by a recording.
    co_await wait_while_busy(ctl, timings.busy_step);
    std::optional<std::string> unfinished;
    Result<void> installed = ok();
    // The closure shares the updater and owns the package and bundle path, so the blocking thread
    // needs nothing from this frame.
    auto install = [updater, package = std::move(*package), bundle = *bundle] { return updater->install(package, bundle); };
    try {
        installed = co_await run_blocking(std::move(install));
    } catch (const std::exception& e) {
        unfinished = e.what();
    } catch (...) {
        unfinished = "unknown failure";
    }
    // A thrown failure and a returned error are logged apart.
    if (unfinished) {
        log->warn("[zolvik/update] {}: the install did not finish: {}", offer.version, *unfinished);
        co_return false;
    }
    if (!installed) {
        log->warn("[zolvik/update] {}: the install failed: {}", offer.version, installed.error());
        co_return false;
    }

    log->info("[zolvik/update] {} is installed; waiting for the person to restart", offer.version);
    ctl.publish([&](Snapshot& s) { s.update_version = offer.version; });
    // True ends run_updater's loop, so no further checks run in this process.
    co_return true;
}

}  // namespace

std::optional<std::uint64_t> parse_version_number(std::string_view part) {
    // "0" is accepted; "", "01" and "007" are not.
    if (part.empty() || (part.size() > 1 && part.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Rejects when value * 10 + digit would pass UINT64_MAX: "18446744073709551615" reads,
        // "18446744073709551616" does not.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<VersionParts> split_version(std::string_view text) {
    text = trim_unicode_space(text);
    VersionParts parts;
    std::string_view core = text;
    // Everything after the first '-' counts as pre-release; the core is cut at that dash and then
    // at any '+'.
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        parts.pre_release = true;
        core = text.substr(0, dash);
    }
    if (auto plus = core.find('+'); plus != std::string_view::npos) core = core.substr(0, plus);

    std::uint64_t* fields[] = {&parts.major, &parts.minor, &parts.patch};
    std::size_t index = 0;
    for (;;) {
        auto dot = core.find('.');
        auto piece = core.substr(0, dot);
        if (index == 3) return std::nullopt;
        auto number = parse_version_number(piece);
        if (!number) return std::nullopt;
        *fields[index++] = *number;
        if (dot == std::string_view::npos) break;
        core.remove_prefix(dot + 1);
    }
    // Fewer than three pieces, as in "1.2", rejects it too.
    if (index != 3) return std::nullopt;
    return parts;
}

bool is_newer_version(std::string_view offered, std::string_view running) {
    auto next = split_version(offered);
    auto current = split_version(running);
    // When either side cannot be read, the offer is treated as not newer.
    if (!next || !current) return false;
    auto next_core = std::tie(next->major, next->minor, next->patch);
    auto current_core = std::tie(current->major, current->minor, current->patch);
    // Compares field by field: (1, 10, 0) is newer than (1, 9, 7).
    if (next_core != current_core) return next_core > current_core;
    // With equal cores only a pre-release to release step is newer; two pre-releases are never
    // ordered, since their labels are not read.
    return current->pre_release && !next->pre_release;
}

bool is_install_location_writable(const std::filesystem::path& path) {
    const auto& native = path.native();
    // c_str would end the path at the NUL, so access would test a different, shorter path.
    if (native.find('\0') != std::string::npos) return false;
    // access(2) judges the real user and group of the process.
    return ::access(native.c_str(), W_OK) == 0;
}

std::optional<std::filesystem::path> find_install_bundle(const std::filesystem::path& executable) {
    std::optional<std::filesystem::path> bundle;
    // Starts at the executable itself and stops at the root, whose parent is itself:
    // "/opt/x.app/bin/prog" gives "/opt/x.app".
    for (auto at = executable; !at.empty(); at = at.parent_path()) {
        if (at.extension() == ".app") {
            bundle = at;
            break;
        }
        if (at == at.parent_path()) break;
    }
    if (!bundle) return std::nullopt;
    std::error_code error;
    if (!std::filesystem::exists(*bundle, error)) return std::nullopt;
    auto parent = bundle->parent_path();
    if (parent.empty() || parent == *bundle) return std::nullopt;
    // The parent must be writable too, since a new bundle is put in place by renaming it inside
    // the parent.
    if (!is_install_location_writable(*bundle) || !is_install_location_writable(parent)) return std::nullopt;
    return bundle;
}

bool updater_sees_busy(Controller& ctl) {
    // A nonzero outbox counter means a send is under way.
    return phase_is_busy(ctl.current_phase()) || ctl.outbox_running.load() != 0;
}

Task<void> run_updater(std::shared_ptr<Controller> ctl, UpdaterTimings timings) {
    co_await sleep_for(timings.first_check);
    // A plain loop condition: GCC 12 mis-compiles a co_return inside an endless loop here.
    bool installed = false;
    while (!installed) {
        installed = co_await updater_pass(*ctl, timings);
        // The period is counted from the end of a failed pass.
        if (!installed) co_await sleep_for(timings.period);
    }
}

void spawn_updater(const AppHandle&, const std::shared_ptr<Controller>& ctl) {
    // Runs with the default timings.
    spawn(kUpdaterTarget, run_updater(ctl));
}

}  // namespace zolvik

/*
 * Implements the self-update service. build turns the configured endpoint into a feed URL.
 * LinuxUpdater::check fetches that URL with a size-bounded libcurl GET on the blocking pool and
 * reads the JSON release. download fetches the package and verifies its signature, and install
 * verifies it again before handing the bytes to install_bundle. Each fetch ends early when its
 * cancel flag is set or the runtime is leaving. A 204 answer, or a release whose version equals
 * the current one, means no update.
 */
#include "linux/linux_update_service.h"

#include <curl/curl.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstring>

#include "linux/bundle_install.h"
#include "platform/update_signature.h"
#include "runtime/json.h"
#include "runtime/leaving.h"

namespace zolvik::platform {
namespace {

namespace fs = std::filesystem;

struct Fetched {
    long status = 0;
    std::string body;
};

// What a blocking transfer hands back; run_blocking needs a default-constructible answer.
struct FetchOutcome {
    // Set only when the transfer completed; otherwise error holds the reason.
    std::optional<Fetched> answer;
    std::string error;
};

// The feed's answer is a few hundred bytes; anything near this is not a feed.
constexpr std::size_t kFeedByteLimit = 1u << 20;

// Shared by fetch and both libcurl callbacks through the write and progress data pointers. It
// lives on fetch's stack for the whole perform.
struct Transfer {
    std::string body;
    CancelFlag cancel;
    // The body never grows past the limit, so limit minus body size in on_body cannot wrap.
    std::size_t limit = 0;
    bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // For example, with a limit of 1048576 and 1048000 bytes already held, a 1000-byte block
    // exceeds the 576 left and is refused.
    if (size * count > transfer->limit - transfer->body.size()) {
        // Answering fewer bytes than offered ends the transfer.
        transfer->too_large = true;
        return 0;
    }
    transfer->body.append(data, size * count);
    return size * count;
}

// Called often while a transfer runs, at least once a second; a non-zero answer ends it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Cancelling and program shutdown both abort the transfer the same way, which libcurl reports
    // as CURLE_ABORTED_BY_CALLBACK.
    return static_cast<Transfer*>(user)->cancel->load() || runtime::leaving() ? 1 : 0;
}

// One blocking GET of at most `limit` bytes. Only http and https, also across redirects.
FetchOutcome fetch(const std::string& url, std::chrono::milliseconds timeout, const CancelFlag& cancel,
                   std::size_t limit) {
    // The deleter runs curl_easy_cleanup on every return path.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) return {std::nullopt, "cannot start a transfer"};
    Transfer transfer{{}, cancel, limit};
    std::array<char, CURL_ERROR_SIZE> error_text{};
    auto* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Tells libcurl not to use signals. This matters here because the transfer runs on a worker
    // thread with a timeout.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    // Restricts schemes both for the first request and for every redirect, so a redirect to
    // another scheme fails the transfer.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // The timeout is clamped to at least 1 ms, because 0 means no timeout to libcurl.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, timeout.count())));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text.data());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // libcurl calls the progress function only while NOPROGRESS is off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    auto code = curl_easy_perform(h);
    // Cancellation is reported first. A refused body also ends the transfer with an error, so
    // too_large is checked before the generic message.
    if (code == CURLE_ABORTED_BY_CALLBACK) return {std::nullopt, "cancelled"};
    if (transfer.too_large) return {std::nullopt, "the answer is larger than " + std::to_string(limit) + " bytes"};
    if (code != CURLE_OK)
        return {std::nullopt, error_text[0] ? std::string(error_text.data()) : std::string(curl_easy_strerror(code))};
    Fetched out;
    // Any completed status is returned here. Callers decide what a non-200 answer means.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    out.body = std::move(transfer.body);
    return {std::move(out), {}};
}

std::string escape(const std::string& text) {
    // Percent-encodes the value for use inside a URL. A null result becomes an empty string.
    char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    std::string out = escaped ? escaped : "";
    curl_free(escaped);
    return out;
}

std::string replace_all(std::string text, std::string_view from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that itself contains the
    // placeholder is not replaced again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

Result<std::optional<AvailableUpdate>> read_feed(const Fetched& answer, const std::string& current_version) {
    // A 204 from the feed means there is no release to offer.
    if (answer.status == 204) return std::optional<AvailableUpdate>{};
    if (answer.status != 200) return make_error("the feed answered " + std::to_string(answer.status));
    auto parsed = parse_strict(answer.body);
    if (!parsed) return make_error("the feed's answer is not JSON: " + parsed.error());
    // Fields are read by position in this order, which is why indexes 0, 1 and 2 are used below.
    static constexpr FieldSpec kFields[] = {
        {"version", FieldKind::String, true},
        {"url", FieldKind::String, true},
        {"signature", FieldKind::String, true},
    };
    auto record = read_record(parsed.value(), kFields);
    if (!record) return make_error("the feed's answer is not a release: " + record.error());
    AvailableUpdate update;
    update.version = record.value()[0].get<std::string>();
    update.url = record.value()[1].get<std::string>();
    update.signature = record.value()[2].get<std::string>();
    update.current_version = current_version;
    // Only equality is tested. Any different version, older or newer, is reported as available.
    if (update.version == current_version) return std::optional<AvailableUpdate>{};
    return std::optional(std::move(update));
}

class LinuxUpdater : public Updater {
public:
    LinuxUpdater(UpdateFeedSettings settings, UpdatePublicKey key, std::string feed_url, std::chrono::milliseconds timeout,
                 Result<fs::path> executable)
        : settings_(std::move(settings)), key_(key), feed_url_(std::move(feed_url)), timeout_(timeout),
          executable_(std::move(executable)) {}

    Task<Result<std::optional<AvailableUpdate>>> check(CancelFlag cancel) override {
        // The job captures its values by copy, so it does not read the updater's members while it
        // runs on the pool.
        auto job = [url = feed_url_, timeout = timeout_, cancel] { return fetch(url, timeout, cancel, kFeedByteLimit); };
        auto outcome = co_await run_blocking(std::move(job));
        if (!outcome.answer) co_return make_error("cannot read the feed: " + outcome.error);
        co_return read_feed(*outcome.answer, settings_.current_version);
    }

    Task<Result<DownloadedPackage>> download(AvailableUpdate update, CancelFlag cancel) override {
        // Packages get the configured package limit rather than the small feed limit.
        auto job = [url = update.url, timeout = timeout_, cancel, limit = settings_.package_byte_limit] {
            return fetch(url, timeout, cancel, limit);
        };
        auto outcome = co_await run_blocking(std::move(job));
        if (!outcome.answer) co_return make_error("cannot fetch the package: " + outcome.error);
        if (outcome.answer->status != 200)
            co_return make_error("the package address answered " + std::to_string(outcome.answer->status));
        // The signature is verified against the downloaded bytes and the release's version before
        // anything is returned.
        auto verified = verify_update_signature(key_, update.signature, outcome.answer->body, update.version,
                                                settings_.require_signed_version);
        if (!verified) co_return std::move(verified).take_error();
        co_return DownloadedPackage{update.version, update.signature, std::move(outcome.answer->body)};
    }

    Result<void> install(const DownloadedPackage& package, const fs::path& bundle) override {
        // Checked again here, where the unpacking happens, so nothing unverified is ever unpacked.
        auto verified =
            verify_update_signature(key_, package.signature, package.bytes, package.version, settings_.require_signed_version);
        if (!verified) return verified;
        // Starts from the default executable path inside the bundle. It is replaced by the running
        // executable's path relative to the bundle when that executable lies inside the bundle.
        // With bundle /opt/app and executable /opt/app/bin/z, the path is "bin/z". An executable
        // outside the bundle gives a relative path starting with "..", so the default stays.
        fs::path inside = kBundleExecutable;
        if (executable_) {
            auto relative = executable_.value().lexically_relative(bundle);
            if (!relative.empty() && *relative.begin() != "..") inside = relative;
        }
        return install_bundle(package.bytes, bundle, inside);
    }

private:
    UpdateFeedSettings settings_;
    UpdatePublicKey key_;
    std::string feed_url_;
    std::chrono::milliseconds timeout_;
    Result<fs::path> executable_;
};

class LinuxUpdateService : public UpdateService {
public:
    LinuxUpdateService(UpdateFeedSettings settings, Result<fs::path> executable)
        : settings_(std::move(settings)), executable_(std::move(executable)) {}

    Result<std::unique_ptr<Updater>> build(std::chrono::milliseconds request_timeout) override {
        // Without an endpoint there is no feed to build an updater for.
        if (settings_.endpoint.empty()) return make_error("no update feed is configured");
        auto key = parse_update_public_key(settings_.public_key);
        if (!key) return std::move(key).take_error();
        auto url = replace_all(settings_.endpoint, "{{target}}", escape(settings_.target));
        url = replace_all(url, "{{arch}}", escape(settings_.arch));
        url = replace_all(url, "{{current_version}}", escape(settings_.current_version));
        // Each updater gets its own copy of the settings and of the executable result.
        return std::unique_ptr<Updater>(
            std::make_unique<LinuxUpdater>(settings_, key.value(), std::move(url), request_timeout, executable_));
    }

    Result<fs::path> executable_path() override { return executable_; }

private:
    UpdateFeedSettings settings_;
    Result<fs::path> executable_;
};

}  // namespace

Result<fs::path> read_running_executable() {
    std::array<char, PATH_MAX> buffer{};
    // readlink does not null-terminate its output, so one byte is held back and the string is
    // built from the returned length.
    auto length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) return make_error(std::string("cannot read the program's path: ") + std::strerror(errno));
    return fs::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
}

std::unique_ptr<UpdateService> make_linux_update_service(UpdateFeedSettings settings, Result<fs::path> executable) {
    return std::make_unique<LinuxUpdateService>(std::move(settings), std::move(executable));
}

}  // namespace zolvik::platform

#include "server/http_transfer.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "runtime/leaving.h"
#include "runtime/log.h"
#include "server/curl_debug_log.h"
#include "server/log_targets.h"

namespace zolvik {

namespace {

// Redirects followed within the server's origin before the request is given up.
constexpr long kMaxRedirects = 10;


void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Done while the process starts, before any thread: the TLS library's set-up is not safe to run on a
// pool thread while the process is exiting (its exit handlers may already have torn it down).
const bool kGlobalInitDone = (global_init(), true);

std::string trim_line_end(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

HttpClient::HttpClient() {
    global_init();
    share_ = curl_share_init();
    if (!share_) throw std::runtime_error("http client");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpClient::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpClient::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() { curl_share_cleanup(share_); }

void HttpClient::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HttpClient*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
}

void HttpClient::unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<HttpClient*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
}

namespace {

struct Transfer {
    HttpResponse response;
    std::vector<std::string> sensitive_names;
    //! The answer's body went past `kMaxAnswerBytes`; the rest was not read.
    bool too_long = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.response.body.size() + size * count > kMaxAnswerBytes) {
        transfer.too_long = true;
        return 0;  // curl ends the transfer
    }
    transfer.response.body.append(data, size * count);
    return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& response = static_cast<Transfer*>(user)->response;
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line: the headers of an interim answer are forgotten.
        response.headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        response.headers.emplace_back(std::string(line.substr(0, colon)), trim_line_end(value));
    }
    return size * count;
}

// curl calls this at least once a second while a transfer runs, also when nothing arrives; a non-zero
// answer ends the transfer.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return runtime::leaving() ? 1 : 0; }

HttpError::Kind classify(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return HttpError::Kind::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE: return HttpError::Kind::Connect;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: return HttpError::Kind::Builder;
        default: return HttpError::Kind::Request;
    }
}

bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string path_of(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    return parsed ? std::string(parsed->encoded_path()) : std::string();
}

}  // namespace

std::string url_origin(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || !parsed->has_authority()) return {};
    auto scheme = boost::algorithm::to_lower_copy(std::string(parsed->scheme()));
    unsigned port = scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
    if (parsed->has_port() && !parsed->port().empty()) port = parsed->port_number();
    return scheme + "://" + boost::algorithm::to_lower_copy(std::string(parsed->encoded_host())) + ":" + std::to_string(port);
}

SendResult perform_transfer(const ApiClient& client, const HttpRequest& request) {
    if (request.fault) return HttpError{HttpError::Kind::Builder, 0, *request.fault, {}};
    auto parsed = boost::urls::parse_absolute_uri(request.url);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->host().empty())
        return HttpError{HttpError::Kind::Builder, 0, "builder error: invalid URL", {}};

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) return HttpError{HttpError::Kind::Request, 0, "could not start a request", {}};
    CURL* h = easy.get();
    Transfer transfer;
    char error_text[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, client.http->share());
    curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    // Redirects are followed below, by hand, only within the server's origin: curl would carry the
    // owner header and 307/308 bodies to any other host, and follow https to http.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    if (client.trusted_pem) {
        curl_blob authority{const_cast<char*>(client.trusted_pem->data()), client.trusted_pem->size(), CURL_BLOB_COPY};
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &authority);
    }

    // One deadline for the whole exchange, redirects followed below included.
    std::optional<Millis> limit = request.timeout;
    if (const auto& cap = client.timeout_cap) limit = limit ? std::min(*limit, *cap) : *cap;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (limit) deadline = std::chrono::steady_clock::now() + *limit;

    if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        const std::string& body = request.body ? *request.body : std::string();
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
    } else if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.body) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
        }
    }

    struct curl_slist* list = nullptr;
    auto append = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
    for (const auto& header : request.headers) {
        // "Name;" is curl's way of sending a header whose value is empty.
        append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
        if (header.sensitive) transfer.sensitive_names.push_back(header.name);
    }
    // curl would otherwise invent a form content type for bodies without one, and a 100-continue wait.
    if (request.body || request.method == "POST") {
        if (!request.has_header("content-type")) append("Content-Type:");
        append("Expect:");
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, &curl_slist_free_all);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    if (log::target(kHttpLogTarget)->should_log(spdlog::level::trace)) {
        curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &log_curl_debug);
        curl_easy_setopt(h, CURLOPT_DEBUGDATA, &transfer.sensitive_names);
        curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    }

    const auto origin = url_origin(request.url);
    std::string url = request.url;
    for (long followed = 0;; ++followed) {
        if (deadline) {
            // A deadline already passed still gets the shortest time-out curl takes, so it ends as one.
            auto left = std::chrono::duration_cast<Millis>(*deadline - std::chrono::steady_clock::now());
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<Millis::rep>(1, left.count())));
        }
        CURLcode code = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (transfer.too_long) {
            log::target(kApiTarget)
                ->warn("[zolvik/api] the answer to {} {} is longer than {} bytes; it is not read", request.method,
                       path_of(url), kMaxAnswerBytes);
            // The answer still counts by its status; only reading its body fails.
            transfer.response.status = static_cast<std::uint16_t>(status);
            transfer.response.body.clear();
            transfer.response.body_cut = true;
            return std::move(transfer.response);
        }
        if (code != CURLE_OK) {
            long os_error = 0;
            curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_error);
            std::string description = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
            return HttpError{classify(code), static_cast<int>(os_error), std::move(description), {}};
        }
        transfer.response.status = static_cast<std::uint16_t>(status);
        char* next = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
        if (!next || !is_followed_redirect(status)) return std::move(transfer.response);
        if (auto to = url_origin(next); to != origin) {
            // Answered like any other refusal: the request, its secrets and its body stay with the server.
            log::target(kApiTarget)
                ->warn("[zolvik/api] not following a redirect from {} to {}: another origin", origin,
                       to.empty() ? std::string("an address that cannot be read") : to);
            return std::move(transfer.response);
        }
        if (followed == kMaxRedirects)
            return HttpError{HttpError::Kind::Request, 0, fmt::format("Maximum ({}) redirects followed", kMaxRedirects), {}};
        url = next;
        // What browsers and curl do: 303 asks for the new address with GET, and so do 301 and 302 after
        // a POST; 307 and 308 repeat the request as it was.
        if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        transfer.response = HttpResponse{};
        error_text[0] = 0;
    }
}

}  // namespace zolvik

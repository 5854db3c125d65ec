#include "server/api_client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <mutex>

#include <boost/url/parse.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "state/controller.h"
#include "runtime/log.h"

namespace zolvik {

namespace {

// Where the HTTP client writes its own debug output (trace level only, never a header marked sensitive
// and never a body).
constexpr std::string_view kHttpLogTarget = "zolvik_desktop_lib::api::http";
constexpr long kMaxRedirects = 10;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

bool valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7f);
    });
}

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

class HttpClient {
public:
    HttpClient() {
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
    ~HttpClient() { curl_share_cleanup(share_); }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    CURLSH* share() const { return share_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<HttpClient*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<HttpClient*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
    }

    static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, kLocks> locks_;
};

namespace {

struct Transfer {
    HttpResponse response;
    std::vector<std::string> sensitive_names;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Transfer*>(user)->response.body.append(data, size * count);
    return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& response = static_cast<Transfer*>(user)->response;
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line: the headers of a followed redirect are forgotten.
        response.headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        response.headers.emplace_back(std::string(line.substr(0, colon)), trim_line_end(value));
    }
    return size * count;
}

// Writes curl's own account of a transfer at trace level. Request headers marked sensitive are
// replaced, and bodies (which carry codes and verifiers) are never written.
int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    auto logger = log::target(kHttpLogTarget);
    std::string_view text(data, size);
    if (type == CURLINFO_TEXT) {
        logger->trace("curl: {}", trim_line_end(text));
    } else if (type == CURLINFO_HEADER_OUT || type == CURLINFO_HEADER_IN) {
        const auto& sensitive = static_cast<Transfer*>(user)->sensitive_names;
        const char* arrow = type == CURLINFO_HEADER_OUT ? ">" : "<";
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            auto line = trim_line_end(text.substr(start, end - start));
            start = end + 1;
            if (line.empty()) continue;
            auto colon = line.find(':');
            if (colon != std::string::npos &&
                std::any_of(sensitive.begin(), sensitive.end(),
                            [&](const std::string& name) { return iequals(name, std::string_view(line).substr(0, colon)); }))
                line = line.substr(0, colon) + ": [sensitive]";
            logger->trace("curl: {} {}", arrow, line);
        }
    }
    return 0;
}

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

SendResult perform(const std::shared_ptr<HttpClient>& http, const HttpRequest& request, std::optional<Millis> cap) {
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
    curl_easy_setopt(h, CURLOPT_SHARE, http->share());
    curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

    std::optional<Millis> limit = request.timeout;
    if (cap) limit = limit ? std::min(*limit, *cap) : *cap;
    if (limit) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<Millis::rep>(1, limit->count())));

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
        curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &on_debug);
        curl_easy_setopt(h, CURLOPT_DEBUGDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    }

    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        long os_error = 0;
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_error);
        std::string description = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
        return HttpError{classify(code), static_cast<int>(os_error), std::move(description), {}};
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<std::uint16_t>(status);
    return std::move(transfer.response);
}

std::string sentence_for(std::uint16_t status, const std::string& code) {
    switch (status) {
        case 401:
            return code == "sign_in_required" ? "Sign in to keep recording." : "You were signed out. Sign in again.";
        case 403: return "The server refused this app. Check the server address.";
        case 409:
            if (code == "request_unavailable") return "That request has expired or isn't yours";
            break;
        case 410: return "This Zolvik preview has ended.";
        case 429: return "Too many recordings from this network. Try again in a few minutes.";
        case 503: return "Zolvik is busy right now. Try again in a minute.";
        case 507: return "The server is out of space. Try again later.";
        default: break;
    }
    return fmt::format("The server answered {}.", status);
}

}  // namespace

bool HttpRequest::has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const HttpHeader& h) { return iequals(h.name, name); });
}

ApiClient new_api_client(std::string_view server, std::optional<std::string> token) {
    while (server.ends_with('/')) server.remove_suffix(1);
    return ApiClient{std::string(server), std::move(token), std::make_shared<HttpClient>(), std::nullopt};
}

ApiClient api_client_from_state(Controller& ctl) {
    auto server = ctl.snapshot_locked().server;
    return new_api_client(server, ctl.device_token());
}

HttpRequest build_request(const ApiClient&, std::string_view method, std::string url) {
    HttpRequest request;
    request.method = std::string(method);
    request.url = std::move(url);
    return request;
}

HttpRequest post_request(const ApiClient& client, std::string url) { return build_request(client, "POST", std::move(url)); }

void set_header(HttpRequest& request, std::string_view name, std::string_view value, bool sensitive) {
    if (!valid_header_name(name)) {
        if (!request.fault) request.fault = "builder error: invalid header name";
        return;
    }
    if (!valid_header_value(value)) {
        // The value is not quoted: it may be a secret.
        if (!request.fault) request.fault = fmt::format("builder error: invalid value for header {}", name);
        return;
    }
    request.headers.push_back(HttpHeader{std::string(name), std::string(value), sensitive});
}

void set_bearer(HttpRequest& request, std::string_view token) {
    set_header(request, "Authorization", fmt::format("Bearer {}", token), true);
}

void authorize_request(const ApiClient& client, HttpRequest& request, const std::optional<std::string>& owner) {
    if (client.token) set_bearer(request, *client.token);
    if (owner) set_header(request, "x-zolvik-relay-owner", *owner, true);
}

void set_body(HttpRequest& request, std::string bytes) { request.body = std::move(bytes); }

void set_json(HttpRequest& request, const Json& value) {
    if (!request.has_header("content-type")) set_header(request, "content-type", "application/json");
    request.body = to_compact(value);
}

void set_json(HttpRequest& request, const OrderedJson& value) {
    if (!request.has_header("content-type")) set_header(request, "content-type", "application/json");
    request.body = to_compact(value);
}

void set_timeout(HttpRequest& request, std::chrono::seconds limit) { request.timeout = limit; }

Task<SendResult> send_request(const ApiClient& client, HttpRequest request) {
    auto http = client.http;
    auto cap = client.timeout_cap;
    // A named closure: see run_blocking about temporaries in co_await expressions.
    auto job = [http, request = std::move(request), cap]() { return perform(http, request, cap); };
    co_return co_await run_blocking(std::move(job));
}

ApiResult<HttpResponse> check_response(HttpResponse response) {
    if (response.status >= 200 && response.status <= 299) return response;
    std::string code;
    auto parsed = read_json_reply(response);
    if (auto* value = std::get_if<Json>(&parsed)) {
        if (value->is_object()) {
            auto it = value->find("error");
            if (it != value->end() && it->is_string()) code = it->get<std::string>();
        }
    }
    return ApiError::from_status(response.status, sentence_for(response.status, code));
}

std::variant<Json, HttpError> read_json_reply(const HttpResponse& response) {
    auto parsed = parse_strict(response.body);
    if (!parsed) return decode_error(parsed.error());
    return std::move(parsed).value();
}

HttpError decode_error(std::string detail) {
    return HttpError{HttpError::Kind::Decode, 0, "error decoding the answer body", std::move(detail)};
}

std::string friendly_request_error(const HttpError& error) {
    if (error.kind == HttpError::Kind::Timeout || error.os_error == ETIMEDOUT) return "The server took too long to answer.";
    if (error.kind == HttpError::Kind::Connect) return "Could not reach the server. Check your connection.";
    return error.description;
}

Task<ApiResult<HttpResponse>> execute(const ApiClient& client, HttpRequest request) {
    auto sent = co_await send_request(client, std::move(request));
    if (auto* error = std::get_if<HttpError>(&sent))
        co_return ApiError::failure(friendly_request_error(*error), error->description);
    co_return check_response(std::get<HttpResponse>(std::move(sent)));
}

}  // namespace zolvik

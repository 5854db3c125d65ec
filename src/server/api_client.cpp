/*
 * Builds requests to the server API, sends them on the blocking pool, and turns answers into
 * ApiResult values. The builders never throw or stop a chain of calls: they record the first
 * problem in the request's fault and skip the bad header. execute sends through send_request and
 * maps a transport HttpError to a Failure carrying a friendly sentence. Any answer with a status
 * goes to check_response, which keeps 2xx responses and turns every other status into a Status
 * error. That error's sentence is chosen by sentence_for from the status and the body's "error"
 * code.
 */
#include "server/api_client.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "server/http_transfer.h"
#include "state/controller.h"

namespace zolvik {

namespace {

// Compares byte by byte through tolower. The cast to unsigned char keeps bytes above 0x7f from
// reaching tolower as negative values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Only letters, digits and the listed punctuation pass, so a colon, space, CR or LF in a name is
// refused; an empty name is refused too.
bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// Tab and every byte from 0x20 up except 0x7f pass, so CR and LF can never start a new header
// line. An empty value passes.
bool valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7f);
    });
}

// A 409 whose code is anything else breaks out to the generic sentence; for example, 409 with code
// "conflict" gives "The server answered 409.".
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

// Strips every trailing slash, so "a/b//" becomes "a/b" and url("/api/...") never doubles the
// slash.
ApiClient new_api_client(std::string_view server, std::optional<std::string> token) {
    while (server.ends_with('/')) server.remove_suffix(1);
    return ApiClient{std::string(server), std::move(token), std::make_shared<HttpClient>(), std::nullopt, std::nullopt};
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
        // Only the first fault is kept, so later builder errors leave it as it is.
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
    // has_header compares names without regard to case, so a "Content-Type" set earlier also
    // suppresses this default.
    if (!request.has_header("content-type")) set_header(request, "content-type", "application/json");
    request.body = to_compact(value);
}

void set_json(HttpRequest& request, const OrderedJson& value) {
    if (!request.has_header("content-type")) set_header(request, "content-type", "application/json");
    request.body = to_compact(value);
}

void set_timeout(HttpRequest& request, std::chrono::seconds limit) { request.timeout = limit; }

Task<SendResult> send_request(const ApiClient& client, HttpRequest request) {
    // A named closure: see run_blocking about temporaries in co_await expressions.
    auto job = [client, request = std::move(request)]() { return perform_transfer(client, request); };
    co_return co_await run_blocking(std::move(job));
}

ApiResult<HttpResponse> check_response(HttpResponse response) {
    // A success is returned without reading its body.
    if (response.status >= 200 && response.status <= 299) return response;
    std::string code;
    // A body that is cut, does not parse, is not an object, or has a non-string "error" leaves the
    // code empty. Each status then gets its default sentence.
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
    // Checked first because a cut body is empty and would otherwise surface as a parse error.
    if (response.body_cut) return decode_error("the answer body is too long");
    auto parsed = parse_strict(response.body);
    if (!parsed) return decode_error(parsed.error());
    return std::move(parsed).value();
}

HttpError decode_error(std::string detail) {
    return HttpError{HttpError::Kind::Decode, 0, "error decoding the answer body", std::move(detail)};
}

std::string friendly_request_error(const HttpError& error) {
    // The time-out test comes first, so a connect failure whose OS error is ETIMEDOUT reads as a
    // slow server rather than an unreachable one.
    if (error.kind == HttpError::Kind::Timeout || error.os_error == ETIMEDOUT) return "The server took too long to answer.";
    if (error.kind == HttpError::Kind::Connect) return "Could not reach the server. Check your connection.";
    return error.description;
}

Task<ApiResult<HttpResponse>> execute(const ApiClient& client, HttpRequest request) {
    auto sent = co_await send_request(client, std::move(request));
    // The client's description is kept only as the cause, out of the shown text.
    if (auto* error = std::get_if<HttpError>(&sent))
        co_return ApiError::failure(friendly_request_error(*error), error->description);
    co_return check_response(std::get<HttpResponse>(std::move(sent)));
}

}  // namespace zolvik

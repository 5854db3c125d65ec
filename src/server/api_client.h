#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/json.h"
#include "runtime/runtime.h"
#include "server/api_error.h"

namespace zolvik {

class Controller;

//! Sent as the User-Agent of every request.
inline constexpr std::string_view kUserAgent = "ZolvikForMac/0.1.4";

//! The longest answer body read. The largest answer read is small JSON and an error answer is read only
//! for its message, so anything longer is not an answer of this server's.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 20;

//! The shared HTTP client: one connection cache for every clone of an `ApiClient` (server/http_transfer.h).
class HttpClient;

//! The client of the server's HTTP API. Cheap to copy; copies share the HTTP client and its connections.
struct ApiClient {
    //! The server base URL without trailing "/".
    std::string server;
    //! The device token, when signed in.
    std::optional<std::string> token;
    std::shared_ptr<HttpClient> http;
    //! Tests shorten every request's time-out to at most this.
    std::optional<Millis> timeout_cap;
    //! Tests trust this certificate authority (PEM) as well.
    std::optional<std::string> trusted_pem;

    //! The server address followed directly by `path` ("/api/...").
    std::string url(std::string_view path) const { return server + std::string(path); }
};

//! A new client with its own HTTP client. `server` loses every trailing "/"; the token is kept as given.
ApiClient new_api_client(std::string_view server, std::optional<std::string> token);

//! A new client for the controller's current server and device token.
ApiClient api_client_from_state(Controller& ctl);

struct HttpHeader {
    std::string name;
    std::string value;
    //! Never written to any log, the HTTP client's debug output included.
    bool sensitive = false;
};

//! A request being built. Faults found while building (an unparsable URL, an invalid header) are kept
//! and reported when it is sent.
struct HttpRequest {
    std::string method;
    std::string url;
    std::vector<HttpHeader> headers;
    std::optional<std::string> body;
    std::optional<Millis> timeout;
    std::optional<std::string> fault;

    bool has_header(std::string_view name) const;
};

struct HttpResponse {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    //! The whole answer body; nobody but the operation reads it.
    std::string body;
    //! The body went past `kMaxAnswerBytes` and was not read: `body` is empty and cannot be read.
    bool body_cut = false;
};

//! What went wrong inside the HTTP client. The kinds are the links of its chain of causes that callers
//! tell apart; `os_error` is the system error underneath, when there was one.
struct HttpError {
    enum class Kind : std::uint8_t {
        Builder,  //!< the request could not be built (URL, header)
        Timeout,  //!< the request's own time-out ran out
        Connect,  //!< name lookup, TCP connection or TLS set-up failed
        Request,  //!< any other failure while sending or receiving
        Decode,   //!< the answer body did not have the expected form
    };
    Kind kind = Kind::Request;
    int os_error = 0;
    //! The HTTP client's own description.
    std::string description;
    //! What a body reader said (a missing field, trailing text); kept out of every text that is shown.
    std::string detail;
};

using SendResult = std::variant<HttpResponse, HttpError>;

// Request builders, in the order an operation uses them.
HttpRequest build_request(const ApiClient& client, std::string_view method, std::string url);
HttpRequest post_request(const ApiClient& client, std::string url);
void set_header(HttpRequest& request, std::string_view name, std::string_view value, bool sensitive = false);
//! "Authorization: Bearer <token>", marked sensitive.
void set_bearer(HttpRequest& request, std::string_view token);
//! The bearer header when the client holds a token, then `x-zolvik-relay-owner` when an owner token is
//! given (an empty one included).
void authorize_request(const ApiClient& client, HttpRequest& request, const std::optional<std::string>& owner);
//! The body as given; no content type.
void set_body(HttpRequest& request, std::string bytes);
//! Compact JSON, with "content-type: application/json" unless the request already names a content type.
void set_json(HttpRequest& request, const Json& value);
void set_json(HttpRequest& request, const OrderedJson& value);
//! Bounds the whole exchange: connecting, sending, the status and the answer body.
void set_timeout(HttpRequest& request, std::chrono::seconds limit);

//! Sends on the blocking pool. Any answer with a status is a response, whatever the status.
Task<SendResult> send_request(const ApiClient& client, HttpRequest request);

//! A status of 200-299 passes with the response untouched (its body unread); any other becomes a
//! `Status` error whose sentence depends on the status and the body's "error" code.
ApiResult<HttpResponse> check_response(HttpResponse response);

//! Parses the whole body as one JSON value; a body cut at the limit is a decode error.
std::variant<Json, HttpError> read_json_reply(const HttpResponse& response);

//! The sentence for a failure of the HTTP client: a time-out anywhere in the chain first, then a
//! failed connection, else the client's own description.
std::string friendly_request_error(const HttpError& error);

//! The HTTP client's error for an answer body that could not be read as expected.
HttpError decode_error(std::string detail);

//! Sends, turns a failure to send into a `Failure`, then applies `check_response`.
Task<ApiResult<HttpResponse>> execute(const ApiClient& client, HttpRequest request);

}  // namespace zolvik

#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "server/api_client.h"

namespace zolvik {

//! The connection, name and TLS session cache shared by every clone of an `ApiClient`.
class HttpClient {
public:
    //! Throws "http client" when curl cannot make its cache.
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    CURLSH* share() const { return share_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
    static void unlock(CURL*, curl_lock_data data, void* self);

    static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, kLocks> locks_;
};

//! "scheme://host:port" of `url`, in lower case with the scheme's own port filled in; empty when `url`
//! cannot be read. Two addresses with the same origin are the same server.
std::string url_origin(std::string_view url);

//! One exchange with the server, blocking: sends `request` with the client's settings and reads the
//! answer. Any answer with a status is a response, whatever the status.
SendResult perform_transfer(const ApiClient& client, const HttpRequest& request);

}  // namespace zolvik

/*
 * Performs one blocking HTTP/1.1 exchange with a server on the IPv4 loopback address using
 * Boost.Beast, and offers case-insensitive header lookup on the result. http_request splits the
 * URL into port and target by hand, connects, writes the request and reads the whole response.
 * fetch is http_request with GET and an empty body. Any exception thrown along the way is turned
 * into an error result.
 */
#include "support/http_fetch.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace zolvik::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Returns the first matching header's value in received order. Comparing lengths first rejects
// names of a different length without scanning characters.
std::optional<std::string> FetchedAnswer::header(const std::string& name) const {
    auto same = [&](const std::string& other) {
        return other.size() == name.size() && std::equal(other.begin(), other.end(), name.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
    };
    for (const auto& [key, value] : headers)
        if (same(key)) return value;
    return std::nullopt;
}

Result<FetchedAnswer> fetch(const std::string& url, const HeaderList& headers, std::chrono::milliseconds deadline) {
    return http_request("GET", url, {}, headers, deadline);
}

Result<FetchedAnswer> http_request(const std::string& method, const std::string& url, const std::string& body,
                                   const HeaderList& headers, std::chrono::milliseconds deadline) {
    const std::string prefix = "http://127.0.0.1:";
    if (!url.starts_with(prefix)) return make_error("not a loopback address: " + url);
    auto slash = url.find('/', prefix.size());
    auto port = url.substr(prefix.size(), slash == std::string::npos ? std::string::npos : slash - prefix.size());
    auto target = slash == std::string::npos ? std::string("/") : url.substr(slash);
    try {
        asio::io_context io;
        beast::tcp_stream stream(io);
        stream.expires_after(deadline);
        // A non-numeric port makes stoul throw, which the catch below turns into an error result.
        stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoul(port))));
        // 11 stands for HTTP/1.1 in Beast's version encoding.
        http::request<http::string_body> request{http::string_to_verb(method), target, 11};
        request.set(http::field::host, "127.0.0.1:" + port);
        // Caller headers are applied after Host and replace any field of the same name, Host
        // included.
        for (const auto& [name, value] : headers) request.set(name, value);
        request.body() = body;
        // Content-Length is set only when there is a body or the method is POST. An empty POST
        // therefore still sends Content-Length 0, while a bodiless GET sends none.
        if (!body.empty() || method == "POST") request.prepare_payload();
        http::write(stream, request);
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        // The parser's body limit is raised to 1 GiB so large responses are read whole.
        parser.body_limit(1024ull * 1024 * 1024);
        http::read(stream, buffer, parser);
        auto response = parser.release();
        FetchedAnswer out;
        out.status = response.result_int();
        // Header fields are copied in wire order, with duplicates kept.
        for (const auto& field : response) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        out.body = std::move(response.body());
        return out;
    } catch (const std::exception& error) {
        return make_error("GET " + url + ": " + error.what());
    }
}

}  // namespace zolvik::test

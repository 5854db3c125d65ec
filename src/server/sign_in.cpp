#include "server/sign_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "state/controller.h"
#include "platform/host_info.h"
#include "platform/shell.h"
#include "runtime/leaving.h"
#include "runtime/log.h"
#include "server/api_client.h"
#include "server/device_token.h"
#include "server/endpoints.h"
#include "server/log_targets.h"

namespace zolvik {
namespace {

constexpr std::string_view kAuthTarget = "zolvik_desktop_lib::auth";
// base64url turns these 24 random bytes into 32 characters, and the 48 verifier bytes into 64.
constexpr std::size_t kStateBytes = 24;
constexpr std::size_t kVerifierBytes = 48;
// The longest request line taken from a connection, its line feed included; also the read buffer.
constexpr std::size_t kRequestLineLimit = 8192;
constexpr std::string_view kDefaultDeviceLabel = "Mac";

constexpr std::string_view kTimedOut = "Sign-in timed out.";
constexpr std::string_view kLeaving = "The program is quitting.";
constexpr std::string_view kNoCode = "The sign-in link did not match. Try again from the tray icon.";

// Guards current_timings, which sign_in_timings copies out and set_sign_in_timings replaces, from
// any thread.
std::mutex timings_mutex;
SignInTimings current_timings;

// EVP_EncodeBlock writes padded standard base64 plus a terminating NUL, hence 4 characters per
// started 3 bytes plus one. The result is resized to the count written, made URL-safe and stripped
// of '=' padding. A 32-byte digest gives 44 characters with one '=', so 43.
std::string base64url(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(written));
    for (auto& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

std::string error_text(int code) { return std::strerror(code); }

// The brand mark: four white corner brackets around the red dot.
constexpr std::string_view kMark =
    R"svg(<svg width="56" height="56" viewBox="0 0 100 100" role="img" aria-label="Zolvik">)svg"
    R"svg(<g fill="#ffffff"><path id="b" d="M0 16A16 16 0 0 1 16 0H31A3.5 3.5 0 0 1 34.5 3.5V10.5A3.5 3.5 0 0 1 31 14H17)svg"
    R"svg(A3 3 0 0 0 14 17V31.5A3.5 3.5 0 0 1 10.5 35H3.5A3.5 3.5 0 0 1 0 31.5Z"/>)svg"
    R"svg(<use href="#b" transform="matrix(-1 0 0 1 100 0)"/><use href="#b" transform="matrix(1 0 0 -1 0 100)"/>)svg"
    R"svg(<use href="#b" transform="matrix(-1 0 0 -1 100 100)"/></g>)svg"
    R"svg(<circle cx="50" cy="50" r="20.2" fill="#F65344"/></svg>)svg";

constexpr std::string_view kSignedInFragment =
    R"(<p style="font-weight:600;margin:16px 0 4px">Zolvik for Linux is signed in.</p>)"
    R"(<p style="color:#8b9099;margin:0">You can close this tab and click the tray icon.</p>)";

constexpr std::string_view kMismatchFragment =
    R"(<p style="margin:16px 0 0">That sign-in did not match. Start again from the tray icon.</p>)";

std::string callback_page(std::string_view fragment) {
    return fmt::format(
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Zolvik</title></head>"
        "<body style=\"margin:0;height:100vh;display:grid;place-items:center;background:#0c0c0e;color:#f2f3f4;"
        "font:15px -apple-system,BlinkMacSystemFont,system-ui,'Segoe UI',Cantarell,Ubuntu,sans-serif\">"
        "<div style=\"text-align:center\">{}{}</div></body></html>",
        kMark, fragment);
}

// content-length is the page's byte count, and "connection: close" tells the browser to expect
// nothing more on this socket.
std::string page_answer(bool ok, std::string_view fragment) {
    auto page = callback_page(fragment);
    return fmt::format(
        "HTTP/1.1 {}\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}",
        ok ? "200 OK" : "400 Bad Request", page.size(), page);
}

constexpr std::string_view kNotFoundAnswer = "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

// Sends until every byte is out and retries on EINTR. Any other error or a zero-byte send ends it
// silently. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void write_answer(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The lead byte gives 1 to 3 continuation bytes, and each of those must start with bits 10. The
// decoded point must not be overlong, past 0x10FFFF or a surrogate. For example, 0xC0 0x80 decodes
// to 0, below kMin[1], and is refused.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t point = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            point = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            point = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            point = c & 0x07;
        } else {
            return false;
        }
        // Refuses a sequence whose continuation bytes would run past the end of the text.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = (point << 6) | (next & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (point < kMin[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// How reading a connection's request line ended.
enum class LineEnd { Read, Failed, TooLong, Late, Leaving };

// text is filled only when end is Read; every other end comes back with it empty.
struct RequestLine {
    LineEnd end = LineEnd::Failed;
    std::string text;
};

// Reads up to and including the first line feed, or to the end of the stream, until `deadline`. A
// browser's callback line is a few hundred bytes; anything past the cap is not a callback, and holding it
// would let any local program grow this one at will. The wait is cut into slices so that an exit is not
// held up by a connection that trickles.
RequestLine read_request_line(int fd, std::chrono::steady_clock::time_point deadline, Millis slice) {
    RequestLine line;
    char buffer[kRequestLineLimit];
    for (;;) {
        if (runtime::leaving()) return {LineEnd::Leaving, {}};
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        // The deadline is checked before every wait, so a connection that trickles bytes cannot
        // stretch the read past it.
        if (left <= Millis(0)) return {LineEnd::Late, {}};
        pollfd ready{fd, POLLIN, 0};
        // The wait is the smaller of the time left and one slice. The extra millisecond covers
        // what the cast to whole milliseconds cut off, so a timed-out wait lands at or past the
        // deadline.
        auto polled = ::poll(&ready, 1, static_cast<int>(std::min(left, slice).count()) + 1);
        if (polled < 0 && errno != EINTR) return {LineEnd::Failed, {}};
        // A timeout or an interrupted poll goes round again to recheck quitting and the deadline.
        if (polled <= 0) continue;
        // Peek first so that nothing past the line feed is consumed: the rest of the request is never read.
        auto room = kRequestLineLimit - line.text.size();
        auto n = ::recv(fd, buffer, room, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return {LineEnd::Failed, {}};
        }
        // End of stream before any line feed counts as a read line holding whatever arrived.
        if (n == 0) {
            line.end = LineEnd::Read;
            return line;
        }
        auto* newline = static_cast<char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(n)));
        std::size_t take = newline ? static_cast<std::size_t>(newline - buffer) + 1 : static_cast<std::size_t>(n);
        // Consumes up to and including the line feed if one was peeked, otherwise everything
        // peeked.
        auto got = ::recv(fd, buffer, take, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return {LineEnd::Failed, {}};
        }
        line.text.append(buffer, static_cast<std::size_t>(got));
        // got can fall short of take. The line feed is then still unread, and the loop continues.
        if (newline && static_cast<std::size_t>(got) == take) {
            line.end = LineEnd::Read;
            return line;
        }
        // With no line feed in the first kRequestLineLimit bytes, the connection is given up as
        // TooLong.
        if (line.text.size() >= kRequestLineLimit) return {LineEnd::TooLong, {}};
    }
}

// Returns the request target: "GET /callback?code=x HTTP/1.1" gives "/callback?code=x". An empty
// line or a single word gives an empty string.
std::string second_word(std::string_view line) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t i = 0;
    for (int word = 0; word < 2; ++word) {
        while (i < line.size() && is_space(line[i])) ++i;
        auto start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (word == 1) return std::string(line.substr(start, i - start));
        if (start == i) return {};
    }
    return {};
}

// Browsers leave some characters in a query that a strict URL reader refuses (and a stray "%"); escape
// them as a browser's own URL reader would accept them.
std::string lenient_target(std::string_view target) {
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string out;
    for (std::size_t i = 0; i < target.size(); ++i) {
        auto c = static_cast<unsigned char>(target[i]);
        bool allowed = std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) !=
                                              std::string_view::npos;
        // A "%" stays only before two hex digits. Otherwise it is escaped, so "%zz" becomes
        // "%25zz", and a space becomes "%20".
        if (c == '%' && i + 2 < target.size() && hex(target[i + 1]) && hex(target[i + 2])) allowed = true;
        if (allowed) {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

enum class Verdict { Ignore, NotFound, Mismatch, Done };

struct Judged {
    Verdict verdict = Verdict::Ignore;
    std::optional<std::string> code;
};

// The target is made absolute with a loopback host so parse_uri accepts it. A target that still
// fails to parse is ignored, any path other than /callback gets a 404, and a missing or different
// state is a mismatch.
Judged judge_request_line(std::string_view line, const std::string& expected_state) {
    auto target = second_word(line);
    // The parsed view points into this text, so the text must outlive it.
    const std::string uri = "http://127.0.0.1" + lenient_target(target);
    auto parsed = boost::urls::parse_uri(uri);
    if (!parsed) return {};
    if (parsed->encoded_path() != "/callback") return {Verdict::NotFound, std::nullopt};
    std::map<std::string, std::string> query;
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;
    // Values are decoded with '+' read as a space. A repeated key keeps its last value.
    for (auto param : parsed->params(opts)) query[param.key] = param.value;
    auto state = query.find("state");
    // The length is checked first because CRYPTO_memcmp compares a fixed count. Its running time
    // does not depend on which byte differs.
    if (state == query.end() || state->second.size() != expected_state.size() ||
        CRYPTO_memcmp(state->second.data(), expected_state.data(), expected_state.size()) != 0)
        return {Verdict::Mismatch, std::nullopt};
    auto code = query.find("code");
    // A matching state without a code still ends the wait. The caller then shows the mismatch page
    // and fails with kNoCode.
    if (code == query.end()) return {Verdict::Done, std::nullopt};
    return {Verdict::Done, code->second};
}

// Uses the host's computer name trimmed of white space at both ends. No host, no name, an empty
// name or invalid UTF-8 gives kDefaultDeviceLabel.
std::string device_label(App& app) {
    std::optional<std::string> name = app.host ? app.host->computer_name() : std::nullopt;
    if (!name) return std::string(kDefaultDeviceLabel);
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::string_view text = *name;
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (text.empty() || !valid_utf8(text)) return std::string(kDefaultDeviceLabel);
    return std::string(text);
}

// Clearing signing_in lets sign_in_command start a new attempt; it does nothing while the flag is
// set.
void finish_failed(Controller& ctl, const std::string& error) {
    log::target(kLibTarget)->warn("[zolvik/auth] sign-in did not finish: {}", error);
    ctl.publish([](Snapshot& s) { s.signing_in = false; });
}

}  // namespace

SignInTimings sign_in_timings() {
    std::lock_guard lock(timings_mutex);
    return current_timings;
}

void set_sign_in_timings(SignInTimings timings) {
    std::lock_guard lock(timings_mutex);
    current_timings = timings;
}

// Throws std::runtime_error when RAND_bytes fails instead of returning a token.
std::string random_token(std::size_t bytes) {
    std::vector<unsigned char> data(bytes);
    if (RAND_bytes(data.data(), static_cast<int>(data.size())) != 1) throw std::runtime_error("random generator");
    return base64url(data.data(), data.size());
}

// The challenge is the base64url of the SHA-256 of the verifier text: 43 characters.
std::string pkce_challenge(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url(digest, sizeof digest);
}

// Port 0 lets the system pick a free port, which getsockname reads back. errno is saved before
// close, which may change it, and the socket is closed on any failed step.
Result<SignInListener> SignInListener::bind_loopback() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return make_error(error_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        auto error = errno;
        ::close(fd);
        return make_error(error_text(error));
    }
    return SignInListener(fd, ntohs(address.sin_port));
}

// The moved-from listener is left with fd -1, so only one of the two closes the socket.
SignInListener::SignInListener(SignInListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

SignInListener& SignInListener::operator=(SignInListener&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        port_ = other.port_;
    }
    return *this;
}

SignInListener::~SignInListener() {
    if (fd_ >= 0) ::close(fd_);
}

// The parts are joined as given, with no escaping. The state and challenge are base64url and need
// none.
std::string sign_in_page_url(std::string_view server, std::uint16_t port, std::string_view state,
                             std::string_view challenge) {
    return fmt::format("{}/desktop/signin?port={}&state={}&challenge={}", server, port, state, challenge);
}

Result<std::string> serve_sign_in_callback(SignInListener listener, std::string expected_state,
                                           SignInTimings timings) {
    int fd = listener.fd();
    int flags = ::fcntl(fd, F_GETFL);
    // A non-blocking accept lets the loop recheck the deadline and quitting between connections
    // instead of blocking in accept.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return make_error(error_text(errno));

    auto deadline = std::chrono::steady_clock::now() + timings.deadline;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return make_error(std::string(kTimedOut));
        int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // pause_unless_leaving waits one poll interval and reports true when the program
                // is quitting.
                if (runtime::pause_unless_leaving(timings.poll)) return make_error(std::string(kLeaving));
                continue;
            }
            return make_error(error_text(errno));
        }

        // One deadline for the whole line, never past the wait's own.
        auto line = read_request_line(connection, std::min(deadline, std::chrono::steady_clock::now() + timings.receive),
                                      timings.poll);
        if (line.end == LineEnd::Leaving) {
            ::close(connection);
            return make_error(std::string(kLeaving));
        }
        // A line that failed, came late, overflowed or is not valid UTF-8 is closed unanswered,
        // and the loop waits for another connection.
        if (line.end != LineEnd::Read || !valid_utf8(line.text)) {
            if (line.end == LineEnd::TooLong)
                log::target(kLibTarget)->debug("[zolvik/auth] callback request line longer than {} bytes; closed unanswered",
                                               kRequestLineLimit);
            if (line.end == LineEnd::Late)
                log::target(kLibTarget)->debug("[zolvik/auth] callback request line not sent in time; closed unanswered");
            ::close(connection);
            continue;
        }
        auto judged = judge_request_line(line.text, expected_state);
        // Only Done ends the wait. An ignored, unknown-path or mismatched request is closed,
        // answered except when ignored, and the loop accepts the next.
        switch (judged.verdict) {
            case Verdict::Ignore: break;
            case Verdict::NotFound: write_answer(connection, kNotFoundAnswer); break;
            case Verdict::Mismatch: write_answer(connection, page_answer(false, kMismatchFragment)); break;
            case Verdict::Done:
                write_answer(connection, page_answer(true, judged.code ? kSignedInFragment : kMismatchFragment));
                ::close(connection);
                if (judged.code) return std::move(*judged.code);
                return make_error(std::string(kNoCode));
        }
        ::close(connection);
    }
}

Task<void> sign_in_task(std::shared_ptr<Controller> ctl, SignInListener listener, std::string state,
                        std::string verifier, std::string server) {
    Result<std::string> code = make_error("");
    try {
        // Wrapped: a blocking task's result must have an empty state.
        auto wait = [listener = std::move(listener), state = std::move(state)]() mutable {
            return std::optional(serve_sign_in_callback(std::move(listener), std::move(state), sign_in_timings()));
        };
        // The callback wait blocks, so it runs off the async threads, with the listener and the
        // state moved into it.
        auto served = co_await run_blocking(std::move(wait));
        code = std::move(*served);
    } catch (const std::exception& error) {
        // Abort is rethrown so that cancelling the task does not become a sign-in failure. Any
        // other exception becomes the error text.
        if (is_abort(std::current_exception())) throw;
        code = make_error(error.what());
    }
    if (!code) {
        finish_failed(*ctl, code.error());
        co_return;
    }

    auto client = api_client_from_state(*ctl);
    // Reading the computer name may block, so it also runs on a blocking thread.
    auto read_label = [app = ctl->app()] { return device_label(*app); };
    auto label = co_await run_blocking(std::move(read_label));
    auto grant = co_await exchange_code(client, std::move(code).value(), std::move(verifier), std::move(label));
    if (!grant) {
        finish_failed(*ctl, grant.error().text());
        co_return;
    }

    // Failing to store the token is only logged. The token is still set on the controller and the
    // account published.
    if (auto entry = token_entry(ctl->application(), server)) {
        auto stored = entry->set(grant->token);
        if (!stored)
            log::target(kAuthTarget)->error("[zolvik/auth] could not store the token in the Keychain: {}", stored.error());
    }
    ctl->set_device_token(grant->token);
    ctl->publish([&](Snapshot& s) {
        s.signing_in = false;
        s.account = AccountInfo{grant->user.email, grant->user.name};
        s.accounts_enabled = 1;
    });
}

// Returns null in every case and logs its errors. While signing_in is set it returns at once, so a
// repeated click starts no second listener.
Json sign_in_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json&) {
    auto snapshot = ctl->snapshot_locked();
    if (snapshot.signing_in) return nullptr;
    auto server = snapshot.server;

    auto listener = SignInListener::bind_loopback();
    if (!listener) {
        log::target(kLibTarget)->error("[zolvik/auth] {}", listener.error());
        return nullptr;
    }
    auto port = listener->port();
    auto state = random_token(kStateBytes);
    auto verifier = random_token(kVerifierBytes);
    auto challenge = pkce_challenge(verifier);

    // Opening the page needs a shell, and its result is ignored. Without a shell no page opens and
    // the task waits until its deadline.
    if (app->shell) (void)app->shell->open_url(sign_in_page_url(server, port, state, challenge));
    ctl->publish([](Snapshot& s) { s.signing_in = true; });
    spawn(kLibTarget, sign_in_task(ctl, std::move(listener).value(), std::move(state), std::move(verifier),
                                   std::move(server)));
    return nullptr;
}

Json sign_out_command(const AppHandle&, const std::shared_ptr<Controller>& ctl, const Json&) {
    spawn(kLibTarget, sign_out_task(ctl));
    return nullptr;
}

}  // namespace zolvik

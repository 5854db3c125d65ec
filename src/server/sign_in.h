#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "state/app.h"
#include "runtime/json.h"
#include "runtime/result.h"
#include "runtime/runtime.h"

namespace zolvik {

class Controller;

//! How long the browser has to come back, how often a waiting listener looks for a connection (and, while
//! it reads one, for the exit), and how long one connection may take to send its whole request line.
struct SignInTimings {
    Millis deadline = std::chrono::seconds(300);
    Millis poll = Millis(100);
    Millis receive = std::chrono::seconds(5);
};

//! The timings every sign-in uses; tests shorten them.
SignInTimings sign_in_timings();
void set_sign_in_timings(SignInTimings timings);

//! `bytes` random bytes from the system's cryptographic generator, as URL-safe base64 without padding.
std::string random_token(std::size_t bytes);
//! SHA-256 of the verifier's text, as URL-safe base64 without padding (43 characters).
std::string pkce_challenge(std::string_view verifier);

//! The one-shot loopback listener the browser comes back to. Closed with the object.
class SignInListener {
public:
    //! Binds 127.0.0.1 on a port the system picks.
    static Result<SignInListener> bind_loopback();
    SignInListener(SignInListener&& other) noexcept;
    SignInListener& operator=(SignInListener&& other) noexcept;
    SignInListener(const SignInListener&) = delete;
    SignInListener& operator=(const SignInListener&) = delete;
    ~SignInListener();

    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }

private:
    SignInListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

//! The sign-in page: `server`/desktop/signin with the port, the state and the challenge.
std::string sign_in_page_url(std::string_view server, std::uint16_t port, std::string_view state,
                             std::string_view challenge);

//! Blocks until the browser brings back the expected state (then the code, or an error when the
//! callback had no code) or until the deadline. Answers other paths with 404 and a wrong state with the
//! mismatch page, and keeps waiting. The listener is closed when it returns.
Result<std::string> serve_sign_in_callback(SignInListener listener, std::string expected_state,
                                           SignInTimings timings);

//! Waits for the callback, exchanges the code, stores and publishes the account.
Task<void> sign_in_task(std::shared_ptr<Controller> ctl, SignInListener listener, std::string state,
                        std::string verifier, std::string server);

//! The `sign_in` command: starts one sign-in unless one is running; answers null at once.
Json sign_in_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);
//! The `sign_out` command: spawns the sign-out and answers null at once.
Json sign_out_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);

}  // namespace zolvik

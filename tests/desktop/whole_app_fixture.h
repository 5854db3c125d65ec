#pragma once

// What the tests of the whole program on a private desktop share: starting it, finding its tray icon
// and signing in through the browser as a first start asks.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_on_desktop.h"
#include "support/screen_painter.h"

namespace zolvik::whole_app {

using namespace std::chrono_literals;
using test::wait_for;

constexpr auto kRecordFor = 5s;
constexpr const char* kOnboardingTitle = "Welcome to Zolvik";

inline std::vector<std::vector<std::uint8_t>> segments_of(const test::FakeRecording& rec) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& [seq, bytes] : rec.segments) out.emplace_back(bytes.begin(), bytes.end());
    return out;
}

inline bool numbered_without_gaps(const test::FakeRecording& rec) {
    std::uint32_t expected = 0;
    for (const auto& [seq, bytes] : rec.segments)
        if (seq != expected++) return false;
    return true;
}

//! How many files `folder` holds (those ending in `suffix` when given); 0 when it does not exist.
inline std::size_t files_in(const std::filesystem::path& folder, const std::string& suffix = {}) {
    std::error_code error;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error))
        n += it->path().filename().string().ends_with(suffix);
    return n;
}

class WholeApp : public ::testing::Test {
protected:
    //! The server the program talks to (a test starts the local server program itself, once it has put
    //! into its folder what the test needs).
    virtual test::AppOnDesktop::LocalServer local_server() const { return test::AppOnDesktop::LocalServer::InProcess; }

    void SetUp() override {
        auto started = test::AppOnDesktop::start(test::kMicrophoneToneHz, local_server());
        ASSERT_TRUE(started.ok()) << started.error();
        env = std::move(started).value();
    }

    //! Starts the program and waits until its set-up is done: the tray icon is in place and the last
    //! step of the set-up (the update check's decision, after the shortcut's registration) is logged.
    //! The icon alone says little: the tray host embeds it while the set-up still runs.
    void start_program(const std::string& output = "app.log") {
        log_name = output;
        app = env->launch({}, output);
        ASSERT_TRUE(app);
        ASSERT_TRUE(wait_for([&] { return tray_icon().has_value(); }, 30s)) << log();
        ASSERT_TRUE(env->wait_until_set_up(output)) << log();
    }

    std::optional<test::XWindowInfo> tray_icon() {
        for (const auto& w : env->desktop().windows_named("Zolvik"))
            if (w.viewable && w.width > 8 && w.width < 100) return w;
        return std::nullopt;
    }

    std::string log() { return env->output(log_name); }

    //! A screen that changes 30 times a second, then the recording shortcut, as a person starts recording.
    void record_a_busy_screen() {
        auto started = test::ScreenPainter::start(env->desktop().display(), test::ScreenPainter::Mode::WholeScreen, 30);
        ASSERT_TRUE(started.ok()) << started.error();
        painter = std::move(started).value();
        env->press_record_shortcut();
    }

    //! The sign-in button of the first start's onboarding, clicked until the browser is handed the
    //! server's sign-in page: from then on the program's loopback listener waits for the browser.
    void click_sign_in() {
        // A first start opens onboarding; with the microphone and the screen allowed, signing in is the one
        // step left once the server has said it has accounts.
        ASSERT_TRUE(wait_for([&] { return env->window(kOnboardingTitle).has_value(); }, 30s)) << log();
        auto page_opened = [&] { return callback_port() != 0; };
        ASSERT_TRUE(wait_for(
            [&] {
                // Once clicked, the button waits (greyed) until the sign-in ends: a slow browser is only waited for.
                if (page_opened()) return true;
                auto window = env->window(kOnboardingTitle);
                return window && env->click_highlighted_button(*window, 40, 200) && wait_for(page_opened, 3s);
            },
            45s))
            << "the sign-in button never opened the sign-in page\n" << log();
    }

    //! The program's loopback sign-in port, as the sign-in page's address names it; 0 before it opened.
    std::uint16_t callback_port() {
        const std::string sign_in_page = env->server_url() + "/desktop/signin?port=";
        for (const auto& url : env->browser().opened())
            if (url.starts_with(sign_in_page)) return static_cast<std::uint16_t>(std::stoul(url.substr(sign_in_page.size())));
        return 0;
    }

    //! The first start's onboarding, finished as a person does: the sign-in button, the browser
    //! through the server's page to the program's loopback callback, then the button that ends set-up.
    void sign_in_through_browser() {
        click_sign_in();
        if (HasFatalFailure()) return;

        // The browser follows the page's redirect to the program's loopback callback, which exchanges the
        // code: the token lands in the keyring and the page shows every step done.
        ASSERT_TRUE(wait_for([&] { return env->stored_device_token().has_value(); }, 20s)) << log();
        EXPECT_EQ(env->stored_device_token(), test::ApiServerState().grant_token);
        bool callback_followed = false;
        for (const auto& url : env->browser().visited())
            callback_followed = callback_followed || (url.starts_with("http://127.0.0.1:") && url.find("/callback?state=") != std::string::npos);
        EXPECT_TRUE(callback_followed);
        ASSERT_TRUE(wait_for(
            [&] {
                auto window = env->window(kOnboardingTitle);
                return window && env->click_highlighted_button(*window, 300, 460);
            },
            20s))
            << "onboarding never showed every step done\n" << log();
        ASSERT_TRUE(wait_for([&] { return !env->window(kOnboardingTitle); }, 10s)) << log();
    }

    //! The one recording the server made, once it made one (the server records a request before its
    //! handler runs, so the recording itself is waited for).
    std::string created_id(std::chrono::milliseconds deadline) {
        if (!wait_for([&] { return !env->recording_ids().empty(); }, deadline)) return {};
        auto ids = env->recording_ids();
        EXPECT_EQ(ids.size(), 1u);
        return ids.front();
    }

    std::unique_ptr<test::AppOnDesktop> env;
    test::ChildProcess* app = nullptr;
    std::string log_name = "app.log";
    std::unique_ptr<test::ScreenPainter> painter;
};

}  // namespace zolvik::whole_app

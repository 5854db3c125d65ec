#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "state/controller.h"
#include "runtime/json.h"
#include "session/live_session.h"
#include "session/microphone.h"
#include "session/session_env.h"
#include "session/stop_triggers.h"

#include "runtime/log.h"
#include "support/audio_test_helpers.h"
#include "support/log_recorder.h"
#include "support/run_task.h"
#include "support/fake_platform/fake_audio_host.h"
#include "support/fake_platform/fake_recording_parts.h"
#include "support/fake_platform/fake_screen_source.h"
#include "support/test_app.h"
#include "support/test_server/api_routes.h"
#include "support/test_server/test_server.h"

namespace zolvik::testing {

inline constexpr const char* kTestToken = "zvd_session_test_token";
inline constexpr std::uint32_t kMicRate = 48000;

//! The session's waits, shortened so that a whole recording takes well under a second of countdown.
inline SessionTimings fast_timings() {
    SessionTimings t;
    t.countdown_tick = Millis(60);
    t.flush_wait = Millis(150);
    t.relay_handover = Millis(200);
    t.page_min_duration = Millis(3000);
    t.quit_start_wait = Millis(2000);
    t.quit_poll = Millis(10);
    t.quit_finish_wait = Millis(4000);
    t.link_debounce = Millis(2000);
    t.prompt_timeout = Millis(300);
    t.notice_short = Millis(300);
    t.notice_long = Millis(600);
    return t;
}

//! Plays a 440 Hz tone into the fake microphone in 10 ms buffers while it lives.
class MicFeeder {
public:
    explicit MicFeeder(FakeAudioHost& host) : host_(host) {
        thread_ = std::thread([this] {
            std::size_t at = 0;
            auto next = std::chrono::steady_clock::now();
            while (running_.load()) {
                auto chunk = sine(440, kMicRate, kMicRate / 100, 0.5, at);
                at += chunk.size();
                host_.play(chunk);
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~MicFeeder() {
        running_ = false;
        thread_.join();
    }

private:
    FakeAudioHost& host_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

//! Plays a changing screen (the moving test pattern, about 30 frames a second) into the fake screen
//! source while it lives; frames go nowhere while no capture runs.
class ScreenFeeder {
public:
    explicit ScreenFeeder(FakeScreenSource& source) : source_(source) {
        thread_ = std::thread([this] {
            int index = 0;
            auto next = std::chrono::steady_clock::now();
            while (running_.load()) {
                source_.deliver(pattern_frame(kScreenWidth, kScreenHeight, index++));
                next += std::chrono::milliseconds(33);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~ScreenFeeder() {
        running_ = false;
        thread_.join();
    }

    static constexpr int kScreenWidth = 320;
    static constexpr int kScreenHeight = 200;

private:
    FakeScreenSource& source_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

//! The server's end of the live relay at the recordings' relay path: it keeps every text message and
//! counts the audio frames, and closes the relay after "finish".
class RelayWitness {
public:
    explicit RelayWitness(test::TestServer& server) : seen_(std::make_shared<Seen>()) {
        auto seen = seen_;
        server.add_websocket_route("/api/zolviks/{id}/audio", [seen](test::WebSocketConnection& ws) -> boost::asio::awaitable<void> {
            for (;;) {
                auto message = co_await ws.read();
                if (!message) co_return;
                bool finished = false;
                {
                    std::lock_guard lock(seen->mutex);
                    if (message->binary) {
                        if (message->data.size() > 5 && message->data.compare(0, 4, "ZLVK") == 0 && message->data[4] == 2) {
                            ++seen->audio_frames;
                        }
                    } else {
                        seen->texts.push_back(message->data);
                        finished = message->data.find("\"finish\"") != std::string::npos;
                    }
                }
                if (finished) {
                    co_await ws.close(1000, "");
                    co_return;
                }
            }
        });
    }
    std::size_t audio_frames() const {
        std::lock_guard lock(seen_->mutex);
        return seen_->audio_frames;
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(seen_->mutex);
        return seen_->texts;
    }

private:
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> texts;
        std::size_t audio_frames = 0;
    };
    std::shared_ptr<Seen> seen_;
};

//! An application on fakes, a controller, and the local test server with the API routes.
class SessionTest : public ::testing::Test {
public:
    SessionTest() {
        api = test::install_api_routes(server);
        api->tokens.insert(kTestToken);
        audio.add_device("Desk Mic", platform::InputConfig{kMicRate, 1, platform::SampleFormat::F32});
        t.app->audio = &audio;
        screen.monitors = {{1, "main", {0, 0, ScreenFeeder::kScreenWidth, ScreenFeeder::kScreenHeight}, 1.0}};
        screen.pointer = platform::Point{10, 10};
        t.app->screen = &screen;
        parts = std::make_shared<FakeRecordingParts>();
        auto env = std::make_shared<SessionEnv>();
        env->timings = fast_timings();
        env->parts = parts;
        t.app->session_env = env;
        Snapshot initial;
        initial.server = server.base_url();
        initial.accounts_enabled = 1;
        ctl = Controller::create(t.app, initial, std::string(kTestToken), std::nullopt);
        t.app->register_controller(ctl);
    }

    ~SessionTest() override {
        // Whatever a test left running stops before the fakes go, and the timers it left (prompt,
        // notices) run out: they hold the controller, whose application points at this test's fakes.
        if (ctl->live()) {
            try {
                run_task(stop_live_recording(ctl, "user"));
            } catch (const std::exception& e) {
                ADD_FAILURE() << "the recording a test left did not stop: " << e.what();
            }
        }
        close_microphone(ctl->exchange_microphone(nullptr));
        EXPECT_TRUE(eventually([&] { return ctl.use_count() <= 2; }, std::chrono::seconds(10)))
            << "a task still holds the controller";
    }

    std::uint8_t phase() { return ctl->current_phase(); }
    bool wait_phase(Phase wanted, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
        return eventually([&] { return phase() == static_cast<std::uint8_t>(wanted); }, deadline);
    }

    //! Every state published so far, parsed.
    std::vector<Json> states() {
        std::vector<Json> out;
        for (const auto& payload : t.shell.payloads_of("zolvik://state")) out.push_back(Json::parse(payload));
        return out;
    }
    //! The phases published, with consecutive repeats folded.
    std::vector<std::string> phase_trail() {
        std::vector<std::string> out;
        for (const auto& s : states()) {
            auto p = s["phase"].get<std::string>();
            if (out.empty() || out.back() != p) out.push_back(p);
        }
        return out;
    }
    //! The countdown values published, with consecutive repeats folded.
    std::vector<int> countdown_trail() {
        std::vector<int> out;
        for (const auto& s : states()) {
            if (!s["countdown"].is_number()) continue;
            int n = s["countdown"].get<int>();
            if (out.empty() || out.back() != n) out.push_back(n);
        }
        return out;
    }

    test::FakeRecording recording(const std::string& id) {
        std::lock_guard lock(api->mutex);
        return api->recordings.at(id);
    }
    std::size_t recording_count() {
        std::lock_guard lock(api->mutex);
        return api->recordings.size();
    }
    std::filesystem::path outbox() { return t.dir.path() / "data" / "io.zolvik.desktop" / "outbox"; }
    std::filesystem::path segments() { return t.dir.path() / "data" / "io.zolvik.desktop" / "segments"; }

    TestApp t;
    test::TestServer server;
    std::shared_ptr<test::ApiServerState> api;
    FakeAudioHost audio;
    FakeScreenSource screen;
    std::shared_ptr<FakeRecordingParts> parts;
    std::shared_ptr<Controller> ctl;
};

}  // namespace zolvik::testing

// The real program on a private desktop, driven as a person would: signing in through the browser, the
// global recording shortcut, a record link from a second launch, and a crash in the middle of a
// recording. What it did is read back from the local server.
#include <signal.h>

#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/whole_app_fixture.h"
#include "support/audio_test_helpers.h"
#include "support/loopback_client.h"
#include "support/mp4_probe.h"
#include "support/process_memory.h"
#include "support/screen_painter.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::wait_for;
using namespace whole_app;

constexpr auto kStillFor = 10s;
// The program's growth while a local program floods its sign-in port: what it reads is capped at 8 KiB.
constexpr long kAllowedGrowthKb = 6 * 1024;

TEST_F(WholeApp, SignsInThroughTheBrowserAndRecordsWithTheShortcut) {
    start_program();
    sign_in_through_browser();
    if (HasFatalFailure()) return;

    record_a_busy_screen();
    if (HasFatalFailure()) return;
    // Three seconds of countdown, then the recording is made on the server.
    const auto id = created_id(20s);
    ASSERT_FALSE(id.empty()) << log();
    const auto created_at = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(created_at + kRecordFor);
    env->press_record_shortcut();
    ASSERT_TRUE(wait_for([&] { return !env->recording(id)->stop_bodies.empty(); }, 30s)) << log();
    painter->stop();
    // A second stop call would come right after the first.
    std::this_thread::sleep_for(500ms);

    const auto rec = *env->recording(id);
    ASSERT_EQ(rec.stop_bodies.size(), 1u);
    const auto body = json::parse(rec.stop_bodies.front().dump());
    EXPECT_EQ(body["reason"], "user");
    EXPECT_EQ(body["audioGaps"], json::array()) << "the microphone never stopped delivering";
    EXPECT_NEAR(body["durationMs"].get<double>(), 5000, 1500);
    EXPECT_EQ(body["expectedVideoChunks"].get<std::size_t>(), rec.segments.size());
    EXPECT_TRUE(numbered_without_gaps(rec));
    EXPECT_TRUE(rec.committed);
    // The initialization segment and one segment per second.
    ASSERT_GE(rec.segments.size(), 5u);
    EXPECT_LE(rec.segments.size(), 8u);

    const auto segments = segments_of(rec);
    EXPECT_EQ(test::first_box_type(segments.front()), "ftyp");
    auto layout = test::read_fragments(segments);
    ASSERT_TRUE(layout.ok()) << layout.error();
    double video_seconds = 0;
    for (std::size_t i = 0; i < layout->segments.size(); ++i) {
        const auto* video = layout->track(i, "vide");
        ASSERT_NE(video, nullptr) << "segment " << i + 1;
        EXPECT_TRUE(video->starts_with_sync_sample) << "segment " << i + 1;
        video_seconds += video->duration;
    }
    EXPECT_NEAR(video_seconds, 5.0, 1.2);

    auto probe = test::probe_mp4(test::concatenate(segments));
    ASSERT_TRUE(probe.ok()) << probe.error();
    ASSERT_GE(probe->video_stream, 0);
    ASSERT_GE(probe->audio_stream, 0);
    const auto& video = probe->streams.at(std::size_t(probe->video_stream));
    const auto& audio = probe->streams.at(std::size_t(probe->audio_stream));
    EXPECT_EQ(video.codec, "h264");
    EXPECT_EQ(video.width, 1920);
    EXPECT_EQ(video.height, 1080);
    EXPECT_GE(probe->video_frames.size(), 50u) << "a busy screen gives frames steadily";
    EXPECT_EQ(audio.codec, "aac");
    ASSERT_GT(audio.sample_rate, 0);
    const double audio_seconds = double(probe->audio.size()) / audio.sample_rate;
    EXPECT_NEAR(audio_seconds, 5.0, 1.2);
    const std::vector<float> recorded(probe->audio.begin() + std::min<std::size_t>(probe->audio.size(), audio.sample_rate),
                                      probe->audio.begin() + std::min<std::size_t>(probe->audio.size(), 2 * audio.sample_rate));
    const double recorded_hz = testing::dominant_frequency(recorded, std::uint32_t(audio.sample_rate), 300, 1000);
    EXPECT_NEAR(recorded_hz, test::kMicrophoneToneHz, test::kMicrophoneToneHz * 0.02);

    // The live audio went to the relay at 16 kHz, the tone and nothing else.
    std::optional<test::RelayConnectionRecord> relayed;
    for (const auto& connection : env->relay().connections())
        if (connection.target.starts_with("/api/zolviks/" + id + "/audio")) relayed = connection;
    ASSERT_TRUE(relayed);
    const auto pcm = test::relay_audio(*relayed);
    EXPECT_NEAR(double(pcm.samples.size()) / 16000, 5.0, 1.2);
    for (std::size_t i = 1; i < pcm.offsets_ms.size(); ++i) ASSERT_EQ(pcm.offsets_ms[i], pcm.offsets_ms[i - 1] + 30) << i;
    ASSERT_GE(pcm.samples.size(), 32000u);
    const std::vector<float> second(pcm.samples.begin() + 16000, pcm.samples.begin() + 32000);
    const double relayed_hz = testing::dominant_frequency(second, 16000, 300, 1000);
    EXPECT_NEAR(relayed_hz, test::kMicrophoneToneHz, test::kMicrophoneToneHz * 0.02);
    EXPECT_GT(testing::rms(second), 0.1);
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < pcm.samples.size(); ++i) crossings += (pcm.samples[i - 1] < 0) != (pcm.samples[i] < 0);
    const double crossing_hz = double(crossings) / 2 / (double(pcm.samples.size()) / 16000);
    EXPECT_NEAR(crossing_hz, test::kMicrophoneToneHz, test::kMicrophoneToneHz * 0.02);
    std::printf("recorded %zu media segments: %.2f s of %dx%d H.264 (%zu pictures), %.2f s of AAC at %d Hz (tone %.0f Hz); "
                "relayed %.2f s at 16 kHz (tone %.0f Hz, zero crossings %.1f Hz); stop after %s ms\n",
                rec.segments.size() - 1, video_seconds, video.width, video.height, probe->video_frames.size(),
                audio_seconds, audio.sample_rate, recorded_hz, double(pcm.samples.size()) / 16000, relayed_hz,
                crossing_hz, body["durationMs"].dump().c_str());

    const std::string result_page = env->server().base_url() + "/r/" + id;
    EXPECT_TRUE(wait_for(
        [&] {
            auto opened = env->browser().opened();
            return std::find(opened.begin(), opened.end(), result_page) != opened.end();
        },
        10s));
    EXPECT_TRUE(app->running()) << log();
}

TEST_F(WholeApp, ARecordLinkFromASecondLaunchRecordsForTheRequestOnceConfirmed) {
    const std::string request = "req_Desk-042";
    {
        std::lock_guard lock(env->api().mutex);
        env->api().requests[request] = {{"brief", "Show the failing export"}, {"status", "open"}};
    }
    ASSERT_TRUE(env->store_device_token("zvd_desktop_link_token_0001").ok());
    start_program();

    auto second = env->launch({"zolvik://record?request=" + request}, "second.log");
    ASSERT_TRUE(second);
    auto code = second->wait(15s);
    ASSERT_TRUE(code) << env->output("second.log");
    EXPECT_EQ(*code, 0) << "the second copy hands the link over and ends";

    // The running copy looks the request up with the stored token and asks before recording anything.
    ASSERT_TRUE(env->server().wait_for("GET /api/zolvik-requests/{id}", 1, 15s)) << log();
    EXPECT_EQ(env->server().received("GET /api/zolvik-requests/{id}").front().param("id"), request);
    ASSERT_TRUE(wait_for([&] { return log().find("[zolvik/link] asking: waiting for Record") != std::string::npos; }, 10s))
        << log();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(env->server().received(test::kCreateRoute).empty()) << "nothing is created while the prompt is up";

    env->press_record_shortcut();
    const auto id = created_id(20s);
    ASSERT_FALSE(id.empty()) << log();
    const auto create = env->server().received(test::kCreateRoute).front();
    const auto body = json::parse(create.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << create.body;
    EXPECT_EQ(body.value("requestId", ""), request);
    EXPECT_EQ(env->recording(id)->request_id, request);

    // The same shortcut ends it.
    ASSERT_TRUE(wait_for([&] { return env->recording(id)->segments.size() >= 2; }, 15s)) << log();
    env->press_record_shortcut();
    ASSERT_TRUE(wait_for([&] { return !env->recording(id)->stop_bodies.empty(); }, 30s)) << log();
    EXPECT_EQ(json::parse(env->recording(id)->stop_bodies.front().dump())["reason"], "user");
}

// What a logout or a shutdown sends: the recording is finished with its stop call, without opening
// the result page, and only then does the program end with code 0.
TEST_F(WholeApp, SigtermDuringARecordingFinishesItAndExitsWithZero) {
    ASSERT_TRUE(env->store_device_token("zvd_desktop_sigterm_token_1").ok());
    start_program();
    env->press_record_shortcut();
    const auto id = created_id(20s);
    ASSERT_FALSE(id.empty()) << log();
    ASSERT_TRUE(wait_for([&] { return env->recording(id)->segments.size() >= 2; }, 15s)) << log();

    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    auto code = app->wait(60s);
    ASSERT_TRUE(code) << log();
    EXPECT_EQ(*code, 0) << log();
    const auto rec = *env->recording(id);
    ASSERT_EQ(rec.stop_bodies.size(), 1u) << log();
    EXPECT_EQ(json::parse(rec.stop_bodies.front().dump())["reason"], "user");
    EXPECT_TRUE(rec.committed);
    EXPECT_FALSE(std::filesystem::exists(env->data_dir() / "outbox" / (id + ".json"))) << "nothing is left for the outbox";
    for (const auto& url : env->browser().opened()) EXPECT_EQ(url.find("/r/" + id), std::string::npos) << url;
}

// A second signal while the graceful stop still waits on the server ends the program at once; what the
// finish did not send stays in the journal for the next start.
TEST_F(WholeApp, ASecondSignalDuringTheGracefulStopExitsAtOnce) {
    ASSERT_TRUE(env->store_device_token("zvd_desktop_sighup_token_01").ok());
    start_program();
    env->press_record_shortcut();
    const auto id = created_id(20s);
    ASSERT_FALSE(id.empty()) << log();
    ASSERT_TRUE(wait_for([&] { return env->recording(id)->segments.size() >= 2; }, 15s)) << log();
    env->server().set_fault(test::kStopRoute, test::Fault::delayed(30s));

    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    ASSERT_TRUE(env->server().wait_for(test::kStopRoute, 1, 20s)) << log();
    EXPECT_FALSE(app->wait(300ms)) << "the first signal waits for the stop\n" << log();
    const auto second = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(app->pid(), SIGHUP), 0);
    auto code = app->wait(10s);
    ASSERT_TRUE(code) << log();
    EXPECT_EQ(*code, 0) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - second, 3s);
    EXPECT_TRUE(std::filesystem::exists(env->data_dir() / "outbox" / (id + ".json")));
}

// A person who clicks "Sign in" and never finishes in the browser leaves the program's loopback listener
// waiting; ending the session must not leave a process behind with no tray icon, holding its one-copy
// lock, so that the next start would only hand over to it.
TEST_F(WholeApp, SigtermWhileTheSignInWaitsForTheBrowserEndsTheProcessAndTheNextStartIsItsOwn) {
    // The stand-in browser shows the sign-in page and goes no further, as a person who walks away.
    env->server().set_fault("GET /desktop/signin", test::Fault::answer(200, "<p>Sign in</p>", "text/html"));
    start_program("first.log");
    click_sign_in();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(env->server().wait_for("GET /desktop/signin", 1, 10s)) << log();

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    auto code = app->wait(5s);
    ASSERT_TRUE(code) << "still running 5 s after SIGTERM\n" << log();
    EXPECT_EQ(*code, 0) << log();
    EXPECT_NE(log().find("[zolvik/shell] SIGTERM received: asking to exit"), std::string::npos) << log();
    std::printf("ended %lld ms after SIGTERM\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - signalled)
                                           .count()));

    // A start right after is the one copy: it sets up, shows its icon and takes later launches itself.
    start_program("second.log");
    if (HasFatalFailure()) return;
    EXPECT_EQ(log().find("another copy is running"), std::string::npos) << log();
    auto later = env->launch({}, "later.log");
    ASSERT_TRUE(later);
    auto handed = later->wait(15s);
    ASSERT_TRUE(handed) << env->output("later.log");
    EXPECT_EQ(*handed, 0) << "a later launch hands over to the new copy\n" << env->output("later.log");
    EXPECT_TRUE(app->running()) << log();
}

// While a sign-in waits, any local program can reach the loopback port the browser is to come back to.
// One that sends without end, or a byte at a time, costs the program little and is let go at its
// deadline; one whose line the program is reading does not hold up the exit.
TEST_F(WholeApp, ALocalProgramOnTheSignInPortCostsLittleAndHoldsNothing) {
    env->server().set_fault("GET /desktop/signin", test::Fault::answer(200, "<p>Sign in</p>", "text/html"));
    start_program();
    click_sign_in();
    if (HasFatalFailure()) return;
    const auto port = callback_port();
    ASSERT_NE(port, 0) << "no port in the sign-in page's address";

    const auto before = test::settled_resident_kb(app->pid());
    ASSERT_TRUE(before);
    auto flood = test::LoopbackClient::connect(port);
    ASSERT_TRUE(flood);
    constexpr std::size_t kFlood = 64u << 20;
    const auto taken = flood->send_without_line_feed(kFlood);
    // Looked at with the connection still open: a program that kept what it read would hold it now.
    const auto during = test::resident_kb(app->pid());
    ASSERT_TRUE(during);
    EXPECT_LT(taken, kFlood / 4) << "the program read on past its cap";
    EXPECT_LT(*during - *before, kAllowedGrowthKb) << *before << " kB before, " << *during << " kB during";
    std::printf("the flood took %zu bytes; resident %ld kB before, %ld kB during\n", taken, *before, *during);

    // A byte a second: the connection's one deadline (5 s) ends it, however often a byte comes.
    auto trickle = test::LoopbackClient::connect(port);
    ASSERT_TRUE(trickle);
    const auto lasted = trickle->trickle_until_closed(1s, 30s);
    ASSERT_TRUE(lasted) << "a connection sending a byte a second was still open after 30 s\n" << log();
    EXPECT_LT(*lasted, 10s) << lasted->count() << " ms";
    std::printf("the trickle was let go after %lld ms\n", static_cast<long long>(lasted->count()));

    auto held = test::LoopbackClient::connect(port);
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->send("GET /callback?state="));
    ASSERT_TRUE(wait_for([&] { return test::listener_has_accepted_all(port); }, 10s));
    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    auto code = app->wait(5s);
    ASSERT_TRUE(code) << "still running 5 s after SIGTERM\n" << log();
    EXPECT_EQ(*code, 0) << log();
}

TEST_F(WholeApp, ARecordingCutShortByAKillIsFinishedByTheNextStart) {
    ASSERT_TRUE(env->store_device_token("zvd_desktop_crash_token_001").ok());
    start_program("first.log");
    record_a_busy_screen();
    if (HasFatalFailure()) return;
    const auto id = created_id(20s);
    ASSERT_FALSE(id.empty()) << log();

    // The first segments reach the server; then it refuses for a while, so the next ones stay on disk.
    ASSERT_TRUE(wait_for([&] { return env->recording(id)->segments.size() >= 2; }, 15s)) << log();
    const std::string chunks = "POST /api/zolviks/{id}/video-chunks";
    env->server().set_fault(chunks, test::Fault::answer(503, R"({"error":"busy"})"));
    const auto kept = env->data_dir() / "segments" / id;
    auto kept_count = [&] { return files_in(kept); };
    ASSERT_TRUE(wait_for([&] { return kept_count() >= 2; }, 15s)) << "no segment kept in " << kept << "\n" << log();
    const auto kept_at_kill = kept_count();
    ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
    ASSERT_TRUE(app->wait(10s));
    painter->stop();
    const auto before_restart = env->recording(id)->segments.size();
    EXPECT_TRUE(env->recording(id)->stop_bodies.empty());
    ASSERT_TRUE(std::filesystem::exists(env->data_dir() / "outbox" / (id + ".json")));
    env->server().clear_faults(chunks);

    start_program("second.log");
    ASSERT_TRUE(wait_for([&] { return !env->recording(id)->stop_bodies.empty(); }, 30s)) << log();
    // The journal goes first and the segment folder just after it, so each is waited for.
    const auto journal = env->data_dir() / "outbox" / (id + ".json");
    ASSERT_TRUE(wait_for([&] { return !std::filesystem::exists(journal); }, 10s)) << log();
    EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(kept); }, 10s)) << kept << " is left\n" << log();
    const auto rec = *env->recording(id);
    EXPECT_GT(rec.segments.size(), before_restart) << "the kept segments were posted after the restart";
    EXPECT_TRUE(numbered_without_gaps(rec));
    ASSERT_EQ(rec.stop_bodies.size(), 1u);
    const auto body = json::parse(rec.stop_bodies.front().dump());
    EXPECT_EQ(body["reason"], "disconnected");
    EXPECT_EQ(body["expectedVideoChunks"].get<std::size_t>(), rec.segments.size());
    EXPECT_TRUE(rec.committed);
    auto probe = test::probe_mp4(test::concatenate(segments_of(rec)));
    EXPECT_TRUE(probe.ok()) << (probe.ok() ? "" : probe.error());
    EXPECT_TRUE(app->running()) << log();
    std::printf("killed with %zu segments on the server and %zu kept on disk; after the restart %zu segments, "
                "expectedVideoChunks %s\n",
                before_restart, kept_at_kill, rec.segments.size(), body["expectedVideoChunks"].dump().c_str());
}

TEST_F(WholeApp, AStillScreenRecordedWithTheIslandShowingPostsNoSignalAndNoLiveFrameAfterTheFirst) {
    ASSERT_TRUE(env->store_device_token("zvd_desktop_still_token_0001").ok());
    start_program();
    ASSERT_TRUE(test::ScreenPainter::fill(env->desktop().display(), 0x3a6ea5).ok());
    env->press_record_shortcut();
    const auto id = created_id(20s);
    ASSERT_FALSE(id.empty()) << log();
    auto island = [&]() -> std::optional<test::XWindowInfo> {
        for (const auto& w : env->desktop().windows_named("Zolvik"))
            if (w.viewable && w.width >= 100) return w;
        return std::nullopt;
    };
    ASSERT_TRUE(wait_for([&] { return island().has_value(); }, 10s)) << log();
    std::this_thread::sleep_for(kStillFor);
    const auto shown = island();
    ASSERT_TRUE(shown) << "the island stays up while recording";
    // It is really drawn (its pill, timer and level bars), not an empty window.
    const auto pixels = env->desktop().pixels(*shown);
    ASSERT_FALSE(pixels.empty());
    EXPECT_GT(std::set<std::uint32_t>(pixels.begin(), pixels.end()).size(), 10u);
    env->press_record_shortcut();
    ASSERT_TRUE(wait_for([&] { return !env->recording(id)->stop_bodies.empty(); }, 30s)) << log();

    const auto rec = *env->recording(id);
    EXPECT_TRUE(rec.signals.empty()) << rec.signals.size() << " signals, the first: " << rec.signals.front();
    EXPECT_TRUE(rec.pointers.empty()) << rec.pointers.size() << " pointer posts, the first: " << rec.pointers.front();
    // The first grid always asks for a live frame; a calm screen then gets an archive frame every 5 s.
    std::size_t pictures = 0;
    for (const auto& connection : env->relay().connections())
        if (connection.target.starts_with("/api/zolviks/" + id + "/audio")) pictures += test::relay_pictures(connection);
    EXPECT_EQ(pictures, 1u);
    ASSERT_GE(rec.frames.size(), 2u);
    for (const auto& query : rec.frames)
        EXPECT_TRUE(query.find("reason=baseline") != std::string::npos || query.find("reason=deixis") != std::string::npos)
            << query;
    std::printf("still screen for %lld s: %zu signals, %zu pointer posts, %zu frame posts, %zu live pictures\n",
                static_cast<long long>(kStillFor.count()), rec.signals.size(), rec.pointers.size(), rec.frames.size(),
                pictures);
}

}  // namespace
}  // namespace zolvik

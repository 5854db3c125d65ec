// The program against the local server program, started as scripts/zolvik run starts it: what a newcomer
// records lands on disk and plays on its result page, also after both were killed mid-recording.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/whole_app_fixture.h"
#include "support/http_fetch.h"
#include "support/mp4_probe.h"
#include "support/screen_painter.h"
#include "support/test_server/recording_store.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using namespace whole_app;
using nlohmann::json;
using test::wait_for;

// Long enough that the video and relay audio checks below can demand at least 24 seconds each.
constexpr auto kLongRecording = 25s;

// Runs the whole program against the server as a separate process that keeps its recordings on
// disk, so the server can be killed and restarted between steps.
class LocalServerRun : public WholeApp {
protected:
    test::AppOnDesktop::LocalServer local_server() const override { return test::AppOnDesktop::LocalServer::Program; }

    void start_server() {
        auto running = env->start_server_program();
        ASSERT_TRUE(running.ok()) << running.error();
    }

    //! The recordings the server keeps on disk, read as a restarted server reads them.
    std::map<std::string, test::FakeRecording> stored() {
        // A store that cannot be read gives an empty map, so a later lookup of the id fails rather
        // than passing on old data.
        auto recordings = test::RecordingStore(env->server_store()).load_recordings();
        return recordings ? std::move(recordings).value() : std::map<std::string, test::FakeRecording>{};
    }

    //! The one recording's id, once the server has it on disk.
    std::string stored_id(std::chrono::milliseconds deadline) {
        namespace fs = std::filesystem;
        // The id is the last directory under recordings that holds a recording.json; a directory
        // error ends the scan, and the empty id is returned if the deadline passes first.
        std::string id;
        wait_for(
            [&] {
                std::error_code error;
                for (auto it = fs::directory_iterator(env->server_store() / "recordings", error);
                     !error && it != fs::directory_iterator(); it.increment(error))
                    if (fs::exists(it->path() / "recording.json")) id = it->path().filename().string();
                return !id.empty();
            },
            deadline);
        return id;
    }

    std::size_t stored_segments(const std::string& id) {
        // Counts only the .mp4 files, the media segments the server has accepted.
        return files_in(env->server_store() / "recordings" / id / "segments", ".mp4");
    }

    //! The result page and its video as a browser gets them; the decoded video.
    test::Mp4Probe played(const std::string& id) {
        const auto page = test::fetch(env->server_url() + "/r/" + id);
        EXPECT_TRUE(page.ok()) << (page.ok() ? "" : page.error());
        if (!page.ok()) return {};
        EXPECT_EQ(page->status, 200u);
        EXPECT_EQ(page->header("content-type"), "text/html; charset=utf-8");
        EXPECT_NE(page->body.find("src=\"/r/" + id + "/video.mp4\""), std::string::npos) << page->body;
        // The whole video is fetched with a 30 s timeout, as it can be large after a long
        // recording.
        const auto video = test::fetch(env->server_url() + "/r/" + id + "/video.mp4", {}, 30s);
        EXPECT_TRUE(video.ok()) << (video.ok() ? "" : video.error());
        if (!video.ok()) return {};
        EXPECT_EQ(video->status, 200u);
        EXPECT_EQ(video->header("content-type"), "video/mp4");
        auto probe = test::probe_mp4(std::vector<std::uint8_t>(video->body.begin(), video->body.end()));
        EXPECT_TRUE(probe.ok()) << (probe.ok() ? "" : probe.error());
        return probe.ok() ? std::move(probe).value() : test::Mp4Probe{};
    }

    static double video_seconds(const test::Mp4Probe& probe) {
        // With fewer than two frames no interval can be measured, so the length is 0.
        if (probe.video_frames.size() < 2) return 0;
        // Frames are ordered by presentation time, not by their place in the list.
        const auto [first, last] = std::minmax_element(probe.video_frames.begin(), probe.video_frames.end(),
                                                       [](const auto& a, const auto& b) { return a.pts_us < b.pts_us; });
        // The last picture lasts one frame interval more.
        const double interval = double(last->pts_us - first->pts_us) / double(probe.video_frames.size() - 1);
        // Example: 25 frames from 0 to 24,000,000 µs give an interval of 1,000,000 µs and a length
        // of 25.0 s.
        return (double(last->pts_us - first->pts_us) + interval) / 1e6;
    }
};

TEST_F(LocalServerRun, ARecordingMadeWithTheShortcutPlaysOnItsResultPage) {
    start_server();
    start_program();
    sign_in_through_browser();
    if (HasFatalFailure()) return;

    record_a_busy_screen();
    if (HasFatalFailure()) return;
    const auto id = stored_id(20s);
    ASSERT_FALSE(id.empty()) << log() << env->server_program_output();
    std::this_thread::sleep_for(kLongRecording);
    env->press_record_shortcut();
    const std::string result_page = env->server_url() + "/r/" + id;
    // When the recording ends the program opens its result page in the browser, so that URL
    // turning up shows the stop went through.
    ASSERT_TRUE(wait_for(
        [&] {
            auto opened = env->browser().opened();
            return std::find(opened.begin(), opened.end(), result_page) != opened.end();
        },
        30s))
        << log();
    painter->stop();
    EXPECT_EQ(log().find("relay ended"), std::string::npos) << log();

    const auto probe = played(id);
    ASSERT_GE(probe.video_stream, 0);
    EXPECT_GE(probe.audio_stream, 0) << "the video has no audio track";
    EXPECT_GE(video_seconds(probe), 24.0);

    // A player seeks with ranges: a part of the file, and a range past its end refused.
    const auto whole = test::fetch(result_page + "/video.mp4", {}, 30s);
    ASSERT_TRUE(whole.ok());
    // Ranges are inclusive: bytes 1000 to 1999 are 1000 bytes, and the status must be 206 Partial
    // Content.
    const auto part = test::fetch(result_page + "/video.mp4", {{"Range", "bytes=1000-1999"}});
    ASSERT_TRUE(part.ok());
    EXPECT_EQ(part->status, 206u);
    EXPECT_EQ(part->header("content-range"), "bytes 1000-1999/" + std::to_string(whole->body.size()));
    EXPECT_EQ(part->body, whole->body.substr(1000, 1000));
    // A range starting at the file's size begins past its last byte, so the server answers 416.
    const auto past = test::fetch(result_page + "/video.mp4", {{"Range", "bytes=" + std::to_string(whole->body.size()) + "-"}});
    ASSERT_TRUE(past.ok());
    EXPECT_EQ(past->status, 416u);

    // The relay kept the microphone: 16 kHz 16-bit mono for the whole recording.
    const auto wav = test::fetch(result_page + "/audio.wav");
    ASSERT_TRUE(wav.ok());
    EXPECT_EQ(wav->status, 200u);
    // 44 bytes are the canonical WAV header and 32000 bytes are one second of 16 kHz 16-bit mono:
    // an 800,044-byte file is 25 s.
    const double wav_seconds = double(wav->body.size() - 44) / 32000;
    EXPECT_GE(wav_seconds, 24.0);

    const auto rec = stored().at(id);
    ASSERT_EQ(rec.stop_bodies.size(), 1u);
    // A stop made by the shortcut is recorded with the reason "user".
    EXPECT_EQ(json::parse(rec.stop_bodies.front().dump())["reason"], "user");
    EXPECT_TRUE(rec.committed);
    std::printf("recorded %.2f s of video (%zu segments, audio track %s), %.2f s of relay audio\n", video_seconds(probe),
                rec.segments.size(), probe.audio_stream >= 0 ? "present" : "missing", wav_seconds);
}

TEST_F(LocalServerRun, AServerAndProgramKilledMidRecordingFinishItAfterTheirRestart) {
    // The token is stored directly, so this run needs no sign-in through the browser.
    ASSERT_TRUE(env->store_device_token("zvd_local_restart_token_01").ok());
    start_server();
    start_program("first.log");
    record_a_busy_screen();
    if (HasFatalFailure()) return;
    const auto id = stored_id(20s);
    ASSERT_FALSE(id.empty()) << log() << env->server_program_output();
    // Waiting for four stored segments means the server has acknowledged some media before it is
    // killed.
    ASSERT_TRUE(wait_for([&] { return stored_segments(id) >= 4; }, 20s)) << log();

    // The server dies first; the program goes on recording into its outbox, then dies too.
    env->kill_server_program();
    const auto on_server_at_kill = stored_segments(id);
    // Segments the program could not hand over wait in its own data directory under the
    // recording's id.
    const auto kept = env->data_dir() / "segments" / id;
    auto kept_count = [&] { return files_in(kept); };
    ASSERT_TRUE(wait_for([&] { return kept_count() >= 2; }, 15s)) << "no segment kept in " << kept << "\n" << log();
    // SIGKILL gives the program no chance to finish or flush anything, so the restart has to
    // recover from disk alone.
    ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
    ASSERT_TRUE(app->wait(10s));
    painter->stop();
    const auto kept_at_kill = kept_count();

    // The restarted server still has what it acknowledged; the restarted program finishes the rest.
    start_server();
    // The restarted server must hold exactly what it had stored when it was killed, nothing lost
    // and nothing added.
    ASSERT_EQ(stored().at(id).segments.size(), on_server_at_kill);
    const auto before = test::fetch(env->server_url() + "/r/" + id);
    ASSERT_TRUE(before.ok());
    EXPECT_EQ(before->status, 200u);
    start_program("second.log");
    // The recording's outbox file disappears once the restarted program has finished the recording
    // with the server.
    ASSERT_TRUE(wait_for([&] { return !std::filesystem::exists(env->data_dir() / "outbox" / (id + ".json")); }, 30s))
        << log() << env->server_program_output();

    const auto rec = stored().at(id);
    ASSERT_EQ(rec.stop_bodies.size(), 1u);
    const auto body = json::parse(rec.stop_bodies.front().dump());
    // A recording finished after a lost connection is stopped with the reason "disconnected", and
    // the stop names the number of segments the server must hold.
    EXPECT_EQ(body["reason"], "disconnected");
    EXPECT_EQ(body["expectedVideoChunks"].get<std::size_t>(), rec.segments.size());
    EXPECT_TRUE(numbered_without_gaps(rec));
    EXPECT_TRUE(rec.committed);
    EXPECT_GT(rec.segments.size(), on_server_at_kill) << "the kept segments reached the restarted server";

    const auto probe = played(id);
    ASSERT_GE(probe.video_stream, 0);
    EXPECT_GE(probe.audio_stream, 0);
    // One second per media segment.
    EXPECT_NEAR(video_seconds(probe), double(rec.segments.size() - 1), 1.5);
    std::printf("server killed with %zu segments stored, program killed with %zu kept; after the restarts %zu "
                "segments, %.2f s of video\n",
                on_server_at_kill, kept_at_kill, rec.segments.size(), video_seconds(probe));
}

}  // namespace
}  // namespace zolvik

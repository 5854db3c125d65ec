// The local server program's parts over loopback: the folder that keeps recordings across a restart,
// and the result page with its video, audio and pictures.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/http_fetch.h"
#include "support/test_server/api_routes.h"
#include "support/test_server/recording_store.h"
#include "support/test_server/test_server.h"

namespace zolvik::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Bearer token that SetUp writes into the store's server state before the server loads it, and
// that post() and get() send on every call, so those calls pass only if the stored token survived
// loading.
constexpr const char* kStoreToken = "zvd_local_store_token_0001";

// Builds a 969-byte relay frame: a fixed five-byte head, then `ms` as four bytes with the lowest
// byte first, then 960 bytes of 0x01. For example, ms = 30 gives the bytes 30, 0, 0, 0 after the
// head.
std::string audio_frame(std::uint32_t ms) {
    std::string out = "ZLVK\x02";
    // Shifting by 0, 8, 16 and 24 and masking with 0xff takes each byte of `ms` in turn, lowest
    // first, so 300 (0x12C) gives 0x2C, 0x01, 0, 0.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((ms >> (8 * i)) & 0xff);
    return out + std::string(960, '\x01');
}

class LocalServerStore : public ::testing::Test {
protected:
    void SetUp() override {
        // A login shell's mask, which leaves new files readable by everybody unless the store says otherwise.
        previous_mask = ::umask(022);
        // mkdtemp rewrites the XXXXXX in place, so the pattern has to be a writable array rather
        // than a string literal.
        char pattern[] = "/tmp/zolvik-store-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        temp = pattern;
        // The store's folder is left for the store to create, so its mode is the store's own
        // choice; `temp` is the folder TearDown removes whole.
        dir = temp / "store";
        // A first store writes the server state with the token before any server starts; start()
        // then loads it from disk like a later run would.
        RecordingStore seed(dir);
        ASSERT_TRUE(seed.open().ok());
        ASSERT_TRUE(seed.save_server_state(StoredServerState{1, {kStoreToken}}).ok());
        start();
    }

    // The server goes before its folder is removed, and the umask set in SetUp is put back for
    // later tests.
    void TearDown() override {
        server.reset();
        fs::remove_all(temp);
        ::umask(previous_mask);
    }

    // Every start builds the API state afresh from the folder on disk, so what a test sees after
    // restart() is only what the store wrote.
    void start() {
        auto state = load_api_state(std::make_shared<RecordingStore>(dir));
        ASSERT_TRUE(state.ok()) << state.error();
        api = state.value();
        server = std::make_unique<TestServer>();
        install_api_routes(*server, api);
    }

    void restart() {
        server.reset();
        // Both the server and the in-memory state are dropped, so nothing answered before the
        // restart can come from memory.
        api.reset();
        start();
    }

    // Returns the HTTP status, or 0 when the request itself failed. last_body changes only on an
    // answer, so after a failure it still holds the previous body.
    unsigned post(const std::string& path, const std::string& body = {}) {
        auto answer = http_request("POST", server->base_url() + path, body, {{"Authorization", std::string("Bearer ") + kStoreToken}});
        EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
        if (answer.ok()) last_body = answer->body;
        return answer.ok() ? answer->status : 0;
    }

    // Reads "id" from the 201 answer kept in last_body. It gives "" when the field is absent,
    // which callers check with empty().
    std::string create() {
        EXPECT_EQ(post("/api/zolviks", R"({"displaySurface":"monitor","mode":"silent","purpose":"findings"})"), 201u);
        return json::parse(last_body).value("id", "");
    }

    // Same as post() but sends a GET with no body.
    unsigned get(const std::string& path) {
        auto answer = http_request("GET", server->base_url() + path, {}, {{"Authorization", std::string("Bearer ") + kStoreToken}});
        EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
        if (answer.ok()) last_body = answer->body;
        return answer.ok() ? answer->status : 0;
    }

    ::mode_t previous_mask = 0;
    // The mkdtemp folder; `dir` is the store's folder inside it and is what every path check is
    // relative to.
    fs::path temp;
    fs::path dir;
    std::unique_ptr<TestServer> server;
    std::shared_ptr<ApiServerState> api;
    // Body of the latest answered post() or get(); create() and the JSON checks read it.
    std::string last_body;
};

TEST_F(LocalServerStore, KeepsEverythingItAnsweredAcrossARestart) {
    const auto id = create();
    ASSERT_FALSE(id.empty());
    const auto chunks = "/api/zolviks/" + id + "/video-chunks?seq=";
    EXPECT_EQ(post(chunks + "0", "init"), 204u);
    EXPECT_EQ(post(chunks + "1", "one"), 204u);
    EXPECT_EQ(post(chunks + "2", "two"), 204u);
    EXPECT_EQ(post(chunks + "1", "ONE"), 204u) << "a repeated segment number is sent again after a lost answer";
    EXPECT_EQ(post("/api/zolviks/" + id + "/frames?tMs=500&reason=live&width=384&height=216", "jpeg"), 204u);
    EXPECT_EQ(post("/api/zolviks/" + id + "/signals", R"({"kind":"scroll","payload":{},"tEndMs":900,"tMs":800})"), 204u);
    // Relay frames are handed to the state directly rather than over HTTP.
    keep_relay_frame(*api, id, audio_frame(0));
    keep_relay_frame(*api, id, audio_frame(30));
    // A timestamp one past cap_ms is not kept, so only the frames at 0 and 30 are expected after
    // the restart.
    keep_relay_frame(*api, id, audio_frame(api->cap_ms + 1));  // past the cap
    EXPECT_EQ(post("/api/zolviks/" + id + "/stop",
                   R"({"reason":"user","durationMs":2000,"expectedVideoChunks":3,"audioGaps":[],"relayOwner":null})"),
              200u);

    restart();
    ASSERT_EQ(api->recordings.count(id), 1u);
    const auto& rec = api->recordings.at(id);
    EXPECT_EQ(rec.segments, (std::map<std::uint32_t, std::string>{{0, "init"}, {1, "ONE"}, {2, "two"}}));
    std::size_t files = 0;
    // Counts the files on disk, not only the map, so a resend that left a second file beside the
    // first would show up as 4.
    for (const auto& entry : fs::directory_iterator(dir / "recordings" / id / "segments")) files += entry.is_regular_file();
    EXPECT_EQ(files, 3u) << "the repeated segment replaced the first one";
    ASSERT_EQ(rec.stop_bodies.size(), 1u);
    EXPECT_EQ(rec.stop_bodies.front()["reason"], "user");
    EXPECT_TRUE(rec.committed);
    // Frames are kept as their query text exactly as posted.
    EXPECT_EQ(rec.frames, std::vector<std::string>{"tMs=500&reason=live&width=384&height=216"});
    EXPECT_EQ(rec.frame_images, std::vector<std::string>{"jpeg"});
    EXPECT_EQ(rec.signals.size(), 1u);
    EXPECT_EQ(rec.relay_frames, (std::vector<std::string>{audio_frame(0), audio_frame(30)}));

    // The device token and the ids handed out survive too: nobody is signed out, no id is reused.
    auto session = http_request("GET", server->base_url() + "/api/mobile/session", {},
                                {{"Authorization", std::string("Bearer ") + kStoreToken}});
    ASSERT_TRUE(session.ok());
    EXPECT_FALSE(json::parse(session->body)["user"].is_null()) << session->body;
    // A fresh id after the restart must differ from the old one, so the id counter came back from
    // disk too.
    const auto next = create();
    EXPECT_FALSE(next.empty());
    EXPECT_NE(next, id);
}

TEST_F(LocalServerStore, RefusesNumbersAndIdsThatWouldNameAnotherFile) {
    const auto id = create();
    const auto chunks = "/api/zolviks/" + id + "/video-chunks?seq=";
    ASSERT_EQ(post(chunks + "0", "init"), 204u);
    // 2^32 would wrap onto the initialization segment.
    for (const std::string seq : {"4294967296", "-1", "1e3", "", "99999999999999999999999"}) {
        SCOPED_TRACE("seq=" + seq);
        EXPECT_EQ(post(chunks + seq, "evil"), 400u);
    }
    // A declared count of 2^32 + 1 is refused like the sequence numbers above.
    EXPECT_EQ(post("/api/zolviks/" + id + "/video-chunks?commit=1&declared=4294967297"), 400u);
    restart();
    // After a reload only segment 0 is there, so none of the refused posts left a file behind.
    EXPECT_EQ(api->recordings.at(id).segments, (std::map<std::uint32_t, std::string>{{0, "init"}}));

    // fetch sends no token. Each path, with its dots plain or percent-encoded, must end in 404
    // rather than read a file next to the recordings.
    for (const std::string path : {"/r/..%2Fserver.json", "/r/../server.json", "/r/%2E%2E/video.mp4"}) {
        auto answer = fetch(server->base_url() + path);
        ASSERT_TRUE(answer.ok());
        EXPECT_EQ(answer->status, 404u) << path;
    }

    RecordingStore store(dir);
    // Ids with parent references or a slash, an empty id and a 65-character id are refused both by
    // save_segment and by storable_id.
    for (const auto& bad : std::vector<std::string>{"../escape", "..", "a/b", "", std::string(65, 'a')}) {
        SCOPED_TRACE("id " + bad);
        EXPECT_FALSE(store.save_segment(bad, 0, "x").ok());
        EXPECT_FALSE(storable_id(bad));
    }
    EXPECT_FALSE(fs::exists(dir / "escape"));
    // With an empty id, segment 0 would land directly under recordings as 0.mp4, so that file must
    // not exist.
    EXPECT_FALSE(fs::exists(dir / "recordings" / "0.mp4"));

    // A folder whose name is no id is not read as a recording.
    fs::create_directories(dir / "recordings" / "not an id");
    // The stray folder holds a recording.json, yet the count stays at the one recording made by
    // create().
    std::ofstream(dir / "recordings" / "not an id" / "recording.json") << "{}";
    auto loaded = store.load_recordings();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->size(), 1u);
}

// The store keeps the device tokens it granted (server.json) and what people recorded.
TEST_F(LocalServerStore, KeepsEveryFolderAndFileForTheOwnerOnly) {
    const auto id = create();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(post("/api/zolviks/" + id + "/video-chunks?seq=0", "init"), 204u);
    EXPECT_EQ(post("/api/zolviks/" + id + "/frames?tMs=500&reason=live&width=384&height=216", "jpeg"), 204u);
    keep_relay_frame(*api, id, audio_frame(0));

    // Keys are paths relative to the store folder, with "." for the folder itself.
    std::map<std::string, unsigned> modes{{".", unsigned(fs::status(dir).permissions())}};
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        modes[entry.path().lexically_relative(dir).string()] = unsigned(entry.status().permissions());
    const auto rec = "recordings/" + id;
    // These paths must be present first, so the mode loop below cannot pass over a tree that is
    // missing its files.
    for (const std::string& kept : {std::string("server.json"), rec + "/recording.json", rec + "/segments/0.mp4", rec + "/frames/0.jpg",
                                   rec + "/relay-audio"})
        EXPECT_EQ(modes.count(kept), 1u) << kept;
    // The umask from SetUp is 022, which on its own would give 0755 and 0644; every folder must
    // still be 0700 and every file 0600.
    for (const auto& [path, mode] : modes) {
        SCOPED_TRACE(path);
        EXPECT_EQ(mode, fs::is_directory(dir / path) ? 0700u : 0600u) << std::oct << mode;
    }
}

// `--store` may name a folder that others share; only what the store makes inside it is made private.
TEST(LocalServerGivenFolder, KeepsItsOwnModeAndMakesPrivateWhatItCreates) {
    // This test has no fixture; it makes its own folder and removes it at the end.
    char pattern[] = "/tmp/zolvik-shared-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    // A shared temporary folder's mode: everybody may write, only owners may delete.
    fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
    {
        // The store lives in its own block, so it is gone before the modes are read.
        RecordingStore store(dir);
        ASSERT_TRUE(store.open().ok());
        ASSERT_TRUE(store.save_server_state(StoredServerState{1, {kStoreToken}}).ok());
    }
    const auto mode = [&](const fs::path& path) { return unsigned(fs::status(path).permissions()); };
    // perms::all (0777) plus the sticky bit (01000) is 01777. The store must leave the folder it
    // was given at that mode.
    EXPECT_EQ(mode(dir), 01777u) << std::oct << mode(dir);
    EXPECT_EQ(mode(dir / "recordings"), 0700u) << std::oct << mode(dir / "recordings");
    EXPECT_EQ(mode(dir / "server.json"), 0600u) << std::oct << mode(dir / "server.json");
    fs::remove_all(dir);
}

// cap_ms is changed under the state's mutex because the server's request handling reads the same
// state.
TEST_F(LocalServerStore, RefusesSegmentCountsNoRecordingCanHave) {
    {
        std::lock_guard lock(api->mutex);
        api->cap_ms = 3000;
    }
    // The largest segment count the test expects a 3000 ms cap to allow; one more, and UINT32_MAX,
    // must be refused.
    const auto most = most_segments(3000);
    const auto id = create();
    ASSERT_EQ(post("/api/zolviks/" + id + "/video-chunks?seq=0", "init"), 204u);
    struct Case {
        std::uint64_t count;
        bool refused;
    } cases[] = {{most, false}, {most + 1, true}, {UINT32_MAX, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        const auto count = std::to_string(c.count);
        // Only segment 0 was posted, so an allowed count N must list N - 1 missing segments.
        EXPECT_EQ(get("/api/zolviks/" + id + "/video-chunks?declared=" + count), c.refused ? 400u : 200u);
        if (!c.refused) EXPECT_EQ(json::parse(last_body)["missing"].size(), c.count - 1);
        // An allowed count cannot be committed while segments are missing (409); a refused count
        // is rejected outright (400).
        EXPECT_EQ(post("/api/zolviks/" + id + "/video-chunks?commit=1&declared=" + count), c.refused ? 400u : 409u);
        EXPECT_EQ(post("/api/zolviks/" + id + "/stop",
                       R"({"reason":"user","durationMs":3000,"expectedVideoChunks":)" + count + R"(,"audioGaps":[],"relayOwner":null})"),
                  c.refused ? 400u : 200u);
    }
}

// Fills the in-memory state of an API server with no store behind it: one full recording and one
// bare one.
class ResultPage : public ::testing::Test {
protected:
    void SetUp() override {
        api = install_api_routes(server);
        FakeRecording rec;
        rec.id = "rec000000042";
        // The segments are given out of order; the map keeps them sorted by number, which is why
        // the joined video reads "init-one-two".
        rec.segments = {{2, "two"}, {0, "init-"}, {1, "one-"}};
        // The stop body carries markup in "reason" and one audio gap, so the page has stored text
        // to escape.
        rec.stop_bodies.push_back(nlohmann::ordered_json::parse(
            R"({"reason":"<script>alert(1)</script>","durationMs":3000,"expectedVideoChunks":3,)"
            R"("audioGaps":[{"fromMs":1000,"toMs":1500}],"relayOwner":null})"));
        rec.committed = true;
        // A signal with a tag in its kind and quotes, an ampersand and a tag in its payload.
        rec.signals = {R"({"kind":"<b>scroll</b>","payload":{"note":"\"quoted\" & <tagged>"},"tEndMs":1300,"tMs":1200})"};
        rec.frames = {"tMs=700&reason=live&width=384&height=216"};
        rec.frame_images = {"JPEG"};
        std::lock_guard lock(api->mutex);
        api->recordings[rec.id] = rec;
        // A recording with no segments and no stop; its page must still load, without a video
        // element.
        FakeRecording bare;
        bare.id = "rec000000043";
        api->recordings[bare.id] = bare;
    }

    std::string url(const std::string& path) const { return server.base_url() + path; }

    TestServer server;
    std::shared_ptr<ApiServerState> api;
};

TEST_F(ResultPage, ShowsTheRecordingWithEveryStoredTextEscaped) {
    // fetch sends no token, so the result page is open without one.
    auto page = fetch(url("/r/rec000000042"));
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->status, 200u);
    EXPECT_EQ(page->header("content-type"), "text/html; charset=utf-8");
    const auto& html = page->body;
    // None of the stored markup may appear as raw tags.
    EXPECT_EQ(html.find("<script"), std::string::npos) << "stored text reached the page as markup";
    EXPECT_EQ(html.find("<b>scroll"), std::string::npos);
    EXPECT_EQ(html.find("<tagged>"), std::string::npos);
    // "3.0 s" comes from durationMs 3000, "0:01.200" from the signal's tMs 1200 and "0:00.700"
    // from the frame's tMs 700.
    for (const std::string shown : {"&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;b&gt;scroll&lt;/b&gt;",
                                    "&amp; &lt;tagged&gt;", "src=\"/r/rec000000042/video.mp4\"", "3.0 s",
                                    "src=\"/r/rec000000042/frames/0.jpg\"", "0:01.200", "0:00.700", "live"})
        EXPECT_NE(html.find(shown), std::string::npos) << shown;
    EXPECT_EQ(html.find("http"), std::string::npos) << "the page fetches nothing from elsewhere";
    // No relay frame has been kept for this recording yet.
    EXPECT_NE(html.find("received no audio"), std::string::npos);

    auto bare = fetch(url("/r/rec000000043"));
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare->status, 200u);
    EXPECT_EQ(bare->body.find("<video"), std::string::npos);
}

TEST_F(ResultPage, ServesTheSegmentsJoinedInOrderWithRanges) {
    struct Case {
        std::string path;
        HeaderList headers;
        unsigned status;
        std::string body;
        std::string content_type;
    };
    // The joined video is 12 bytes. bytes=5-8 is offsets 5 to 8, "one-"; bytes=-3 is the last
    // three, "two"; bytes=12- starts at the length itself and gets 416.
    const Case cases[] = {
        {"/r/rec000000042/video.mp4", {}, 200, "init-one-two", "video/mp4"},
        {"/r/rec000000042/video.mp4", {{"Range", "bytes=5-8"}}, 206, "one-", "video/mp4"},
        {"/r/rec000000042/video.mp4", {{"Range", "bytes=-3"}}, 206, "two", "video/mp4"},
        {"/r/rec000000042/video.mp4", {{"Range", "bytes=12-"}}, 416, "", ""},
        {"/r/rec000000042/frames/0.jpg", {}, 200, "JPEG", "image/jpeg"},
        {"/r/rec000000042/frames/1.jpg", {}, 404, "no such recording", "text/plain"},
        {"/r/rec000000042/frames/x.jpg", {}, 404, "no such recording", "text/plain"},
        {"/r/rec000000043/video.mp4", {}, 404, "no such recording", "text/plain"},
        {"/r/rec000000099", {}, 404, "no such recording", "text/plain"},
    };
    for (const auto& c : cases) {
        // The trace adds the Range value, so the two video cases with ranges can be told apart in
        // a failure.
        SCOPED_TRACE(c.path + (c.headers.empty() ? "" : " " + c.headers.front().second));
        auto answer = fetch(url(c.path), c.headers);
        ASSERT_TRUE(answer.ok());
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, c.body);
        if (!c.content_type.empty()) EXPECT_EQ(answer->header("content-type"), c.content_type);
    }
    auto refused = fetch(url("/r/rec000000042/video.mp4"), {{"Range", "bytes=12-"}});
    ASSERT_TRUE(refused.ok());
    // The refusal gives the full size, 12, in its Content-Range.
    EXPECT_EQ(refused->header("content-range"), "bytes */12");

    keep_relay_frame(*api, "rec000000042", audio_frame(0));
    auto wav = fetch(url("/r/rec000000042/audio.wav"));
    ASSERT_TRUE(wav.ok());
    EXPECT_EQ(wav->status, 200u);
    EXPECT_EQ(wav->header("content-type"), "audio/wav");
    // A 44-byte header plus 960 bytes: the 960 that follow the frame's nine-byte head and
    // timestamp.
    EXPECT_EQ(wav->body.size(), 44u + 960);
    auto page = fetch(url("/r/rec000000042"));
    ASSERT_TRUE(page.ok());
    // Once relay audio exists, the page links the audio file.
    EXPECT_NE(page->body.find("src=\"/r/rec000000042/audio.wav\""), std::string::npos);
}

}  // namespace
}  // namespace zolvik::test

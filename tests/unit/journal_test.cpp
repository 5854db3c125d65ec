/*
 * Checks the outbox journal code: the id rule, path containment, paths built from ids, the choice
 * of data directory, and writing, removing and loading entries. Entries are stored one per file as
 * compact JSON under "<id>.json" and are written through "<id>.json.tmp". The loader reports files
 * it cannot parse and skips files whose names or ids do not fit. The small helpers read and write
 * whole files as bytes and list a directory's names as a sorted set, so listing order does not
 * matter.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>
#include <set>

#include <gtest/gtest.h>

#include "server/journal.h"
#include "support/log_recorder.h"
#include "support/test_app.h"

namespace zolvik {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// Per the cases, an id is exactly 12 bytes from ASCII letters, digits, '_' and '-'. On success the
// checked value equals the input.
TEST(Journal, IdRule) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"Ab3_-zZ09yxW", true},
        {"------------", true},
        {"Ab3_-zZ09yx", false},
        {"Ab3_-zZ09yxWq", false},
        {"Ab3_-zZ0/yxW", false},
        {"Ab3_-zZ0.yxW", false},
        {"Ab3_-zZ0 yxW", false},
        {"Ab3_-zZ0\xc3\xa9yx", false},  // 12 bytes, one letter outside ASCII
        {std::string("Ab3_-zZ0\0yxW", 12), false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto checked = check_zolvik_id(c.text);
        EXPECT_EQ(checked.has_value(), c.ok);
        if (checked) {
            EXPECT_EQ(*checked, c.text);
        }
    }
}

// Per the cases, a path is inside base only when its parent directory is base itself, compared
// component by component. Empty and "." components and a trailing slash are ignored. ".." is not
// resolved, so it does not match, and a file one directory deeper is not inside either.
TEST(Journal, PathInsideComparesComponents) {
    struct Case {
        const char* path;
        const char* base;
        bool inside;
    } cases[] = {
        {"/d/outbox/a.json", "/d/outbox", true},
        {"/d//outbox/a.json", "/d/outbox", true},
        {"/d/./outbox/a.json", "/d/outbox", true},
        {"/d/outbox/a.json", "/d/outbox/", true},
        {"/d/outbox/a.json", "/d/./outbox//", true},
        {"/d/outbox/x/a.json", "/d/outbox", false},
        {"/d/outbox/../outbox/a.json", "/d/outbox", false},
        {"/d/a.json", "/d/outbox", false},
        {"rel/a", "rel", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.base);
        EXPECT_EQ(path_inside(c.path, c.base), c.inside);
    }
}

TEST(Journal, PathsFromIds) {
    fs::path base = "/data/io.zolvik.desktop/segments";
    EXPECT_EQ(segment_dir_for(base, "rec000000001"), base / "rec000000001");
    EXPECT_EQ(journal_path(base, "rec000000001", ".json"), base / "rec000000001.json");
    EXPECT_EQ(journal_path(base, "rec000000001", ".json.tmp"), base / "rec000000001.json.tmp");
    // Each of these fails the id rule, including the 12-byte one ending in a slash, so neither
    // function builds a path.
    for (const char* bad : {"../../etc/pw", "/etc/passwd", "..", "rec00000001/", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(segment_dir_for(base, bad));
        EXPECT_FALSE(journal_path(base, bad, ".json"));
    }
}

// With a host data directory the subdirectory lies under it in the application's folder; without
// one it falls back to the system temporary directory.
TEST(Journal, DataSubdirectoriesFallBackToTheTemporaryDirectory) {
    testing::TestApp t;
    EXPECT_EQ(app_data_subdir(*t.app, "outbox"), t.dir.path() / "data" / "io.zolvik.desktop" / "outbox");
    // Clearing the host's data directory is what forces the fallback.
    t.host.data.reset();
    EXPECT_EQ(app_data_subdir(*t.app, "segments"), fs::temp_directory_path() / "io.zolvik.desktop" / "segments");
}

// The fixture does not create outbox; the tests rely on write_journal creating it.
class JournalFiles : public ::testing::Test {
protected:
    testing::TempDir dir;
    fs::path outbox = dir.path() / "data" / "outbox";
};

// A fresh entry starts with zero total and duration, a null owner and declared flag, reason
// "disconnected", no gaps and stopped false. Keys come in the record's fixed order, not sorted,
// with no trailing newline.
TEST_F(JournalFiles, AFreshEntryIsOneCompactLineInKeyOrder) {
    write_journal(outbox, new_entry("rec000000001", "https://app.zolvik.dev", 1765700000123));
    EXPECT_EQ(names_in(outbox), std::set<std::string>{"rec000000001.json"});
    EXPECT_EQ(read_all(outbox / "rec000000001.json"),
              R"({"id":"rec000000001","server":"https://app.zolvik.dev","total":0,"durationMs":0,"relayOwner":null,)"
              R"("reason":"disconnected","audioGaps":[],"stopped":false,"declared":null,"createdAt":1765700000123})");
}

TEST_F(JournalFiles, WritingReplacesTheWholeFileAndReadsBackTheSame) {
    auto entry = new_entry("rec000000001", "http://127.0.0.1:8787", 5);
    write_journal(outbox, entry);
    // The totals are the largest 32-bit and 64-bit unsigned values, and the owner holds a quote
    // and a newline, so the round trip must keep full range and escaping.
    entry.total = 4294967295u;
    entry.duration_ms = 18446744073709551615ull;
    entry.relay_owner = "own\"er\n";
    entry.reason = "user";
    entry.audio_gaps = {{10, 20}, {30, 45}};
    entry.stopped = true;
    entry.declared = false;
    // The second write replaces the first file, and no temporary file is left beside it.
    write_journal(outbox, entry);
    EXPECT_EQ(names_in(outbox), std::set<std::string>{"rec000000001.json"});
    auto text = read_all(outbox / "rec000000001.json");
    EXPECT_NE(text.find(R"("audioGaps":[[10,20],[30,45]],"stopped":true,"declared":false)"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '}');
    auto loaded = load_journals(outbox);
    ASSERT_EQ(loaded.size(), 1u);
    // Equality covers every field, so each value written is read back unchanged.
    EXPECT_EQ(loaded[0], entry);
}

TEST_F(JournalFiles, AFailedTemporaryWriteKeepsTheEarlierJournal) {
    auto entry = new_entry("rec000000001", "s", 1);
    write_journal(outbox, entry);
    auto before = read_all(outbox / "rec000000001.json");
    // A directory in the temporary file's place makes the write fail.
    fs::create_directory(outbox / "rec000000001.json.tmp");
    entry.total = 9;
    write_journal(outbox, entry);
    // The journal is replaced only from a completed temporary file, so the failed write leaves the
    // earlier bytes in place.
    EXPECT_EQ(read_all(outbox / "rec000000001.json"), before);
}

TEST_F(JournalFiles, AnInvalidIdWritesNothingAndLogsOnce) {
    testing::LogRecorder logs;
    write_journal(outbox, new_entry("../escape/xx", "s", 1));
    // The id is checked before anything touches the disk, so not even the outbox directory is
    // created.
    EXPECT_FALSE(fs::exists(outbox));
    EXPECT_EQ(logs.count("[error zolvik_desktop_lib::outbox] [zolvik/outbox] not writing a journal for an id that is "
                         "not a zolvik id"),
              1u);
    // Removing with an invalid id must simply return, without deleting anything or failing.
    remove_journal(outbox, "../escape/xx");
}

TEST_F(JournalFiles, RemovingDeletesOnlyTheJournal) {
    write_journal(outbox, new_entry("rec000000001", "s", 1));
    write_file(outbox / "rec000000001.json.tmp", "left over");
    // Removing an id with no journal does nothing, and removal leaves the leftover temporary file
    // alone.
    remove_journal(outbox, "rec000000001");
    remove_journal(outbox, "rec000000002");
    EXPECT_EQ(names_in(outbox), std::set<std::string>{"rec000000001.json.tmp"});
}

TEST_F(JournalFiles, LoaderSkipsWhatItCannotUse) {
    // A valid body without relayOwner or declared; the cases splice an id before it.
    const std::string base =
        R"("server":"s","total":3,"durationMs":4,"reason":"user","audioGaps":[[1,2]],"stopped":false,"createdAt":9)";
    struct File {
        const char* name;
        std::string text;
        bool loads;
    } files[] = {
        {"aaaaaaaaaaa1.json", R"({"id":"aaaaaaaaaaa1",)" + base + "}", true},
        {"aaaaaaaaaaa2.json", R"({"extra":{"x":[1]},"id":"aaaaaaaaaaa2",)" + base + ",\"declared\":null}", true},
        {"aaaaaaaaaaa3.json", "  {\"id\":\"aaaaaaaaaaa3\"," + base + "}\n", true},
        {"renamed.json", R"({"id":"aaaaaaaaaaa4",)" + base + "}", true},  // the name is not compared with the id
        {"bbbbbbbbbbb1.json", R"({"id":"bbbbbbbbbbb1","server":"s","total":3,"durationMs":4,"reason":"user",)"
                              R"("audioGaps":[],"createdAt":9})",
         false},  // no "stopped"
        {"bbbbbbbbbbb2.json", R"({"id":"bbbbbbbbbbb2","server":"s","total":3,"durationMs":4,"reason":"user",)"
                              R"("audioGaps":[],"stopped":null,"createdAt":9})",
         false},
        {"bbbbbbbbbbb3.json", R"({"id":"bbbbbbbbbbb3","server":"s","total":4294967296,"durationMs":4,"reason":"u",)"
                              R"("audioGaps":[],"stopped":false,"createdAt":9})",
         false},
        {"bbbbbbbbbbb4.json", R"({"id":"bbbbbbbbbbb4","server":"s","total":-1,"durationMs":4,"reason":"u",)"
                              R"("audioGaps":[],"stopped":false,"createdAt":9})",
         false},
        {"bbbbbbbbbbb5.json", R"({"id":"bbbbbbbbbbb5",)" + base + ",\"id\":\"bbbbbbbbbbb5\"}", false},
        {"bbbbbbbbbbb6.json", R"({"id":"bbbbbbbbbbb6","server":"s","total":3,"durationMs":4,"reason":"u",)"
                              R"("audioGaps":[[1,2,3]],"stopped":false,"createdAt":9})",
         false},
        {"bbbbbbbbbbb7.json", R"({"id":"bbbbbbbbbbb7",)" + base + "} {}", false},
        {"bbbbbbbbbbb8.json", R"({"id":"bbbbbbbbbbb8",)" + base + ",\"durationMs\":4.5}", false},
        {"bad-id-here!.json", R"({"id":"bad id here!",)" + base + "}", false},
        {"cccccccccccc.json.tmp", R"({"id":"cccccccccccc",)" + base + "}", false},
        {"cccccccccccc.txt", R"({"id":"cccccccccccc",)" + base + "}", false},
        {"cccccccccccc.JSON", R"({"id":"cccccccccccc",)" + base + "}", false},
        {".json", R"({"id":"cccccccccccc",)" + base + "}", false},
    };
    fs::create_directories(outbox);
    for (const auto& f : files) write_file(outbox / f.name, f.text);
    // A directory named like a journal is passed over, neither loaded nor reported.
    fs::create_directory(outbox / "dddddddddddd.json");

    testing::LogRecorder logs;
    std::vector<UnreadableJournal> unreadable;
    // The optional out-parameter gathers only files that failed parsing or field checks.
    auto loaded = load_journals(outbox, &unreadable);
    std::set<std::string> unreadable_names;
    for (const auto& file : unreadable) unreadable_names.insert(file.path.filename().string());
    EXPECT_EQ(unreadable_names, (std::set<std::string>{"bbbbbbbbbbb1.json", "bbbbbbbbbbb2.json", "bbbbbbbbbbb3.json",
                                                       "bbbbbbbbbbb4.json", "bbbbbbbbbbb5.json", "bbbbbbbbbbb6.json",
                                                       "bbbbbbbbbbb7.json", "bbbbbbbbbbb8.json"}));
    std::set<std::string> ids;
    for (const auto& entry : loaded) ids.insert(entry.id);
    EXPECT_EQ(ids, (std::set<std::string>{"aaaaaaaaaaa1", "aaaaaaaaaaa2", "aaaaaaaaaaa3", "aaaaaaaaaaa4"}));
    for (const auto& entry : loaded) {
        EXPECT_EQ(entry.relay_owner, std::nullopt);
        EXPECT_EQ(entry.declared, std::nullopt);
        // Absent relayOwner and declared load as empty, and each gap comes back as a pair.
        EXPECT_EQ(entry.audio_gaps, (std::vector<AudioGap>{{1, 2}}));
    }
    EXPECT_EQ(logs.count("[warning zolvik_desktop_lib::outbox] [zolvik/outbox] skipping a journal whose id is not a "
                         "zolvik id"),
              1u);
    // Unreadable files are reported through the out-parameter only; the single log line is the
    // bad-id warning.
    EXPECT_EQ(logs.lines().size(), 1u);
    // A journal skipped for its id stays on disk.
    EXPECT_TRUE(fs::exists(outbox / "bad-id-here!.json"));
    // A missing directory loads as an empty list, not an error.
    EXPECT_TRUE(load_journals(dir.path() / "nowhere").empty());
}

// Opening a FIFO for reading waits for a writer; the listing must pass over it to the journals after it.
TEST_F(JournalFiles, ListingPassesOverWhatIsNotAFile) {
    fs::create_directories(outbox);
    // The FIFO sorts before the real journal, so a loader that opened it would block before
    // reaching aaaaaaaaaaa1.
    ASSERT_EQ(::mkfifo((outbox / "aaaaaaaaaaa0.json").c_str(), 0600), 0);
    write_journal(outbox, new_entry("aaaaaaaaaaa1", "s", 1));
    std::promise<std::vector<Entry>> listed;
    auto answer = listed.get_future();
    // The loader runs on a detached thread with the promise moved into it, so a hang shows up as a
    // timeout here.
    std::thread([&, promise = std::move(listed)]() mutable { promise.set_value(load_journals(outbox)); }).detach();
    bool in_time = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!in_time) {
        // Lets the stuck reader see the end of the FIFO, so the test fails instead of hanging.
        int writer = ::open((outbox / "aaaaaaaaaaa0.json").c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        answer.wait_for(std::chrono::seconds(5));
    }
    // The assertion comes only after the unblocking step, so a failing run does not leave the
    // thread stuck.
    ASSERT_TRUE(in_time) << "the listing waited on the FIFO";
    auto loaded = answer.get();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].id, "aaaaaaaaaaa1");
}

// Per the expected map, a segment name is a plain decimal that fits in 32 bits. A leading '+' and
// leading zeros are accepted. Extensions, a minus sign, overflow past 4294967295, a lone '+',
// exponents and a leading space are rejected.
TEST_F(JournalFiles, SegmentFileNames) {
    auto segments = dir.path() / "segments" / "rec000000001";
    fs::create_directories(segments);
    for (const char* name : {"0", "1", "12", "+3", "007", "4294967295", "5.mp4", "-1", "4294967296", "+", "1e3", " 8"})
        write_file(segments / name, "x");
    std::map<std::uint32_t, std::string> found;
    for (const auto& entry : fs::directory_iterator(segments)) {
        if (auto seq = segment_from_dir_entry(entry)) {
            // The second member of the answer is the entry's full path.
            EXPECT_EQ(seq->second, entry.path());
            found[seq->first] = entry.path().filename().string();
        }
    }
    EXPECT_EQ(found, (std::map<std::uint32_t, std::string>{
                         {0, "0"}, {1, "1"}, {3, "+3"}, {7, "007"}, {12, "12"}, {4294967295u, "4294967295"}}));
}

}  // namespace
}  // namespace zolvik

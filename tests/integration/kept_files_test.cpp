// What an unsent recording leaves on disk for the outbox: its journal and its kept segments. They must
// survive a power loss whole and be readable by their owner alone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "server/journal.h"
#include "server/uploader.h"
#include "support/run_task.h"
#include "support/test_app.h"
#include "support/test_server/api_routes.h"
#include "support/test_server/test_server.h"

namespace {

//! One flush to disk as the program asked for it: what the descriptor named at that moment.
struct FlushSeen {
    ino_t inode = 0;
    bool directory = false;
    std::string path;
    std::vector<std::string> names;  //!< a directory's entries at the flush
};

std::mutex flushes_mutex;
std::vector<FlushSeen>* flushes_seen = nullptr;

FlushSeen describe_descriptor(int fd) {
    FlushSeen seen;
    struct stat info {};
    if (::fstat(fd, &info) != 0) return seen;
    seen.inode = info.st_ino;
    seen.directory = S_ISDIR(info.st_mode);
    std::error_code ec;
    seen.path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
    if (seen.directory && !ec) {
        for (const auto& entry : std::filesystem::directory_iterator(seen.path, ec))
            seen.names.push_back(entry.path().filename().string());
    }
    return seen;
}

}  // namespace

// Every flush of this test program passes through here on its way to the kernel, so a test can see
// which file was flushed, under which name, and in what order.
extern "C" int fsync(int fd) {
    {
        std::lock_guard lock(flushes_mutex);
        if (flushes_seen) flushes_seen->push_back(describe_descriptor(fd));
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace zolvik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::eventually;

constexpr const char* kKeptId = "rec000000009";

class FlushWitness {
public:
    FlushWitness() {
        std::lock_guard lock(flushes_mutex);
        flushes_seen = &seen_;
    }
    ~FlushWitness() {
        std::lock_guard lock(flushes_mutex);
        flushes_seen = nullptr;
    }
    std::vector<FlushSeen> seen() {
        std::lock_guard lock(flushes_mutex);
        return seen_;
    }

private:
    std::vector<FlushSeen> seen_;
};

ino_t inode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

struct KeptFilesTest : ::testing::Test {
    test::TestServer server;
    std::shared_ptr<test::ApiServerState> api = test::install_api_routes(server);
    testing::TempDir dir;

    KeptFilesTest() {
        std::lock_guard lock(api->mutex);
        api->recordings[kKeptId].id = kKeptId;
    }

    //! Keeps one segment in `segments` that the server refuses for good, so its file stays.
    void keep_refused_segment(const fs::path& segments) {
        server.push_fault(test::kUploadRoute, test::Fault::answer(413));
        auto c = new_api_client(server.base_url(), std::string("zvd_token"));
        c.timeout_cap = 1000ms;
        auto uploader = start_uploader(c, kKeptId, segments, {});
        on_segment_ready(uploader, "segment-0");
        ASSERT_TRUE(eventually([&] { return uploader->sets().refused.count(0) == 1; }));
    }
};

// A name that reaches the disk before the bytes it names leaves an empty segment 0 after a power loss,
// and the whole recording unplayable.
TEST_F(KeptFilesTest, ASegmentsBytesReachTheDiskBeforeItsName) {
    const auto segments = dir.path() / "segments" / kKeptId;
    FlushWitness witness;
    keep_refused_segment(segments);
    const auto kept = inode_of(segments / "0");
    ASSERT_NE(kept, 0u);
    auto seen = witness.seen();
    auto bytes = std::find_if(seen.begin(), seen.end(),
                              [&](const FlushSeen& s) { return !s.directory && s.inode == kept; });
    ASSERT_NE(bytes, seen.end()) << "the segment's bytes were never flushed";
    EXPECT_NE(fs::path(bytes->path).filename(), "0") << "the bytes were flushed only once the name was there";
    auto name = std::find_if(bytes, seen.end(), [&](const FlushSeen& s) {
        return s.directory && s.inode == inode_of(segments) &&
               std::count(s.names.begin(), s.names.end(), "0") == 1;
    });
    EXPECT_NE(name, seen.end()) << "the folder was not flushed once it held the segment's name";
}

// Another user of the machine must not read unsent screen and microphone segments or owner tokens.
TEST_F(KeptFilesTest, UnsentRecordingsAreTheOwnersAloneWhateverTheUmask) {
    struct Case {
        const char* name;
        mode_t umask;
        bool folders_there_before;  // left open by an earlier version
    } cases[] = {
        {"umask 022", 022, false},
        {"umask 0", 0, false},
        {"folders left open before", 022, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = dir.path() / c.name;
        const auto outbox = data / "outbox";
        const auto segments = data / "segments" / kKeptId;
        if (c.folders_there_before) {
            fs::create_directories(outbox);
            fs::create_directories(segments);
            for (const auto& folder : {outbox, segments.parent_path(), segments})
                fs::permissions(folder, fs::perms(0755));
        }
        auto old_mask = ::umask(c.umask);
        write_journal(outbox, new_entry(kKeptId, server.base_url(), 1));
        keep_refused_segment(segments);
        ::umask(old_mask);
        const struct {
            fs::path path;
            unsigned mode;
        } expected[] = {
            {outbox, 0700},
            {outbox / (std::string(kKeptId) + ".json"), 0600},
            {segments.parent_path(), 0700},
            {segments, 0700},
            {segments / "0", 0600},
        };
        for (const auto& e : expected) {
            struct stat info {};
            ASSERT_EQ(::stat(e.path.c_str(), &info), 0) << e.path;
            EXPECT_EQ(info.st_mode & 0777, e.mode) << e.path;
        }
    }
}

}  // namespace
}  // namespace zolvik

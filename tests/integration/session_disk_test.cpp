// What a recording keeps on disk while it runs: its journal and segments, against the outbox and a full
// disk.
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/commands.h"
#include "server/outbox_task.h"
#include "session/phases.h"
#include "session_fixture.h"

namespace zolvik::testing {
namespace {

namespace fs = std::filesystem;

//! A tmpfs of a few pages mounted over `dir` and filled to the last byte; unmounted with the object.
class FullDisk {
public:
    explicit FullDisk(fs::path dir) : dir_(std::move(dir)) {
        fs::create_directories(dir_);
        mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") == 0;
        if (!mounted_) return;
        std::ofstream filler(dir_ / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    ~FullDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path dir_;
    bool mounted_ = false;
};

class SessionDiskTest : public SessionTest {
public:
    void run(const std::string& name) {
        auto reply = dispatch_command(t.app, name, Json::object());
        ASSERT_TRUE(reply.has_value() && reply->ok()) << name;
    }
    //! Starts a recording and waits until the server holds one of its segments.
    std::string record() {
        run("start_recording");
        EXPECT_TRUE(wait_phase(Phase::Recording));
        auto id = ctl->snapshot_locked().zolvik_id.value_or("");
        EXPECT_TRUE(eventually([&] { return !recording(id).segments.empty(); }));
        return id;
    }
    void stop() {
        run("stop_recording");
        EXPECT_TRUE(eventually([&] { return !ctl->live() && phase() == 0; }));
    }
};

// The journal is written before the capture starts; an outbox pass in between must take it for the
// recording it is, not for one that was cut off.
TEST_F(SessionDiskTest, TheOutboxLeavesARecordingThatIsStillStartingAlone) {
    parts->live_uploader = true;
    MicFeeder mic(audio);
    ScreenFeeder feeder(screen);
    std::atomic<int> looks{0};
    OutboxOptions options;
    options.pass_interval = Millis(20);
    options.live_id = [&looks](Controller& c) {
        ++looks;
        return live_recording_id(c);
    };
    bool journal_kept = false;
    bool segments_kept = false;
    screen.on_start = [&] {
        auto id = ctl->snapshot_locked().zolvik_id.value_or("");
        start_session_task_once(ctl, options);
        // Three passes, or the end of a task that finished what it should have left alone.
        eventually([&] { return looks.load() >= 3 || ctl->outbox_running.load() == 0; }, std::chrono::seconds(5));
        journal_kept = fs::exists(outbox() / (id + ".json"));
        segments_kept = fs::exists(segments() / id);
    };
    auto id = record();
    EXPECT_TRUE(journal_kept);
    EXPECT_TRUE(segments_kept);
    stop();
    ASSERT_TRUE(eventually([&] { return ctl->outbox_running.load() == 0; }));
    auto stops = recording(id).stop_bodies;
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops.front()["reason"], "user");
}

// A segment that cannot be kept, or a journal that cannot be written, loses what the outbox would need
// after a crash: the person hears of it.
TEST_F(SessionDiskTest, AFullDiskDuringARecordingIsTold) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs as a full disk needs root";
    parts->live_uploader = true;
    MicFeeder mic(audio);
    ScreenFeeder feeder(screen);
    for (const char* full : {"segments", "outbox"}) {
        SCOPED_TRACE(full);
        FullDisk disk(outbox().parent_path() / full);
        ASSERT_TRUE(disk.mounted());
        record();
        const std::string told = "The disk is full, so Zolvik can't keep this recording";
        EXPECT_TRUE(eventually([&] { return ctl->snapshot_locked().notice == told; }));
        stop();
        EXPECT_TRUE(eventually([&] { return !ctl->snapshot_locked().notice; }, std::chrono::seconds(5)));
    }
}

}  // namespace
}  // namespace zolvik::testing

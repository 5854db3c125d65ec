// The one-copy rule between launches, in one process: a lock file and a socket in a private folder,
// with peers played by raw sockets where a launch would misbehave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <random>

#include "linux/single_instance.h"
#include "support/log_recorder.h"
#include "support/run_task.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using platform::HandOverLimits;
using platform::SingleInstance;
using Outcome = SingleInstance::Outcome;

const std::vector<std::string> kLaunch = {"--flag", "zolvik://record?request=abcdefghijkl"};

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device seed;
        folder = std::filesystem::temp_directory_path() / ("zolvik-instance-" + std::to_string(seed()));
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    //! Claims as the first copy and collects what later launches hand over.
    std::unique_ptr<SingleInstance> first(HandOverLimits limits = {}) {
        std::unique_ptr<SingleInstance> instance;
        EXPECT_EQ(SingleInstance::claim(folder, {}, instance, limits), Outcome::First);
        if (instance) {
            instance->serve([this](std::vector<std::string> arguments) {
                std::lock_guard lock(mutex);
                received.push_back(std::move(arguments));
            });
        }
        return instance;
    }
    Outcome later(const std::vector<std::string>& arguments, HandOverLimits limits = {}) {
        std::unique_ptr<SingleInstance> instance;
        auto outcome = SingleInstance::claim(folder, arguments, instance, limits);
        EXPECT_EQ(instance != nullptr, outcome == Outcome::First);
        return outcome;
    }
    std::vector<std::vector<std::string>> received_now() {
        std::lock_guard lock(mutex);
        return received;
    }
    sockaddr_un socket_address() const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        auto path = (folder / "instance.sock").string();
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return address;
    }
    //! A raw connection to the socket, as a launch that stalls halfway would hold it.
    int connect_raw() {
        auto address = socket_address();
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }

    std::filesystem::path folder;
    std::mutex mutex;
    std::vector<std::vector<std::string>> received;
};

TEST_F(SingleInstanceTest, ALaterLaunchHandsItsArgumentsOverAndTheFolderStaysPrivate) {
    auto instance = first();
    ASSERT_TRUE(instance);
    EXPECT_EQ(later(kLaunch), Outcome::HandedOver);
    EXPECT_EQ(later({}), Outcome::HandedOver);
    ASSERT_TRUE(testing::eventually([&] { return received_now().size() == 2; }, 5s));
    EXPECT_EQ(received_now()[0], kLaunch);
    EXPECT_EQ(received_now()[1], std::vector<std::string>{}) << "an empty launch still reaches the dispatch";
    auto perms = std::filesystem::status(folder).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST_F(SingleInstanceTest, AStalledPeerDelaysNoOtherLaunchAndIsDroppedAtTheLimit) {
    testing::LogRecorder logs;
    const HandOverLimits limits{5000ms, 4000ms};
    auto instance = first(limits);
    ASSERT_TRUE(instance);
    int stalled = connect_raw();
    ASSERT_GE(stalled, 0);
    const std::string half = "zolvik://record?req";
    ASSERT_EQ(write(stalled, half.data(), half.size()), static_cast<ssize_t>(half.size()));

    EXPECT_EQ(later(kLaunch), Outcome::HandedOver);
    // A copy that served one peer at a time would take the launch only once the stalled peer is dropped
    // at its limit; this one reads it beside the others, well before.
    EXPECT_TRUE(testing::eventually([&] { return received_now().size() == 1; }, limits.read / 2));
    EXPECT_TRUE(testing::eventually(
        [&] { return logs.count("[zolvik/shell] a second launch did not finish its hand-over in time; ignored") == 1; },
        30s));
    close(stalled);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(received_now().size(), 1u) << "a stalled peer's half a link is never acted on";
    EXPECT_EQ(received_now()[0], kLaunch);
}

TEST_F(SingleInstanceTest, TheLockComesFreeWithItsHolderAndAStaleSocketIsReplaced) {
    auto instance = first();
    ASSERT_TRUE(instance);
    // A copy that died leaves its socket file; nothing listens there any more.
    instance.reset();
    auto address = socket_address();
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(stale);
    instance = first();
    ASSERT_TRUE(instance);
    EXPECT_EQ(later(kLaunch), Outcome::HandedOver);
    EXPECT_TRUE(testing::eventually([&] { return received_now().size() == 1; }, 5s));
}

TEST_F(SingleInstanceTest, AHolderThatNeverListensLeavesALaterLaunchUnreachedWithinItsLimit) {
    std::filesystem::create_directories(folder);
    int holder = open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(later(kLaunch, HandOverLimits{300ms, 300ms}), Outcome::Unreachable);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    close(holder);
    // With the holder gone the next launch is the one copy.
    EXPECT_EQ(later(kLaunch), Outcome::First);
}

}  // namespace
}  // namespace zolvik

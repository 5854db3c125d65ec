/*
 * Checks that the frame upload task posts the latest captured picture to the frames route as a
 * JPEG, and hands a copy to the live relay callback only when asked. The FrameUpload fixture stubs
 * that route on a test server with an empty JSON answer and creates a fresh CaptureShared. It then
 * stands in for the capture side through show(). destination() builds the FrameDestination each
 * test passes to upload_frame_task, and records whatever reaches the live callback in live.
 */
#include <mutex>

#include <gtest/gtest.h>

#include "server/api_client.h"
#include "session/frame_upload.h"
#include "session/frames.h"
#include "support/fake_platform/fake_screen_source.h"
#include "support/log_lines.h"
#include "support/run_task.h"
#include "support/test_server/api_routes.h"
#include "support/test_server/test_server.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;


class FrameUpload : public ::testing::Test {
protected:
    void SetUp() override {
        server.add_route("POST", "/api/zolviks/{id}/frames", [](const test::Request&) { return test::Response::json("{}"); });
        capture = new_capture_shared({}, {});
    }

    // Publishes a frame the way the capture side would: swapped in under latest_frame_mutex, with
    // frame_count bumped alongside.
    void show(platform::ScreenFramePtr frame) {
        std::lock_guard lock(capture->latest_frame_mutex);
        capture->latest_frame = std::move(frame);
        capture->frame_count.fetch_add(1);
    }

    FrameDestination destination() {
        return FrameDestination{capture, new_api_client(server.base_url(), std::string("zvd_token")), "rec000000001",
                                [this](std::vector<std::uint8_t> jpeg) {
                                    std::lock_guard lock(mutex);
                                    live.push_back(std::move(jpeg));
                                    return relay_open;
                                }};
    }

    test::TestServer server;
    std::shared_ptr<CaptureShared> capture;
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> live;
    bool relay_open = true;
};

TEST_F(FrameUpload, PostsTheMainPictureAndPushesTheLiveOneWhenAsked) {
    show(testing::solid_frame(1920, 1080, 40, 80, 120));
    // Runs the same upload with and without the live picture, clearing both records first so each
    // pass counts only its own post and push.
    for (const bool with_live : {true, false}) {
        server.clear_received();
        live.clear();
        testing::run_task(upload_frame_task("deixis", destination(), 1500, with_live));
        const auto posts = server.received(test::kFramesRoute);
        ASSERT_EQ(posts.size(), 1u) << with_live;
        EXPECT_EQ(posts[0].query_value("tMs"), "1500");
        EXPECT_EQ(posts[0].query_value("reason"), "deixis");
        // A 1920x1080 frame is expected to arrive scaled to 1600x900, keeping the 16:9 ratio.
        EXPECT_EQ(posts[0].query_value("width"), "1600");
        EXPECT_EQ(posts[0].query_value("height"), "900");
        EXPECT_EQ(posts[0].header("Content-Type"), "image/jpeg");
        // Both the posted body and the live copy must begin with the JPEG start-of-image marker
        // (FF D8).
        EXPECT_EQ(posts[0].body.substr(0, 2), "\xFF\xD8");
        std::lock_guard lock(mutex);
        EXPECT_EQ(live.size(), with_live ? 1u : 0u);
        if (with_live) {
            EXPECT_EQ(live[0][0], 0xFF);
        }
    }
}

TEST_F(FrameUpload, ALiveQueueThatRefusesDropsOnlyTheLivePicture) {
    show(testing::solid_frame(640, 360, 1, 2, 3));
    relay_open = false;
    testing::run_task(upload_frame_task("post_change", destination(), 20, true));
    // Even with the relay refusing, the main picture is still posted exactly once.
    EXPECT_EQ(server.received(test::kFramesRoute).size(), 1u);
}

TEST_F(FrameUpload, NothingHappensBeforeTheFirstFrame) {
    // No show() call came first, so there is no frame to send and neither the server nor the relay
    // may see anything.
    testing::run_task(upload_frame_task("baseline", destination(), 10, true));
    EXPECT_TRUE(server.received(test::kFramesRoute).empty());
    EXPECT_TRUE(live.empty());
}

TEST_F(FrameUpload, AFailedPostIsLoggedWithItsTimeAndDropped) {
    show(testing::solid_frame(320, 200, 1, 2, 3));
    server.set_fault(test::kFramesRoute, test::Fault::answer(503, R"({"error":"busy"})"));
    testing::LogLines logs;
    testing::run_task(upload_frame_task("baseline", destination(), 777, false));
    // A 503 answer is retried until three attempts have been made, after which the frame is
    // dropped rather than kept.
    EXPECT_EQ(server.received(test::kFramesRoute).size(), 3u) << "three attempts";
    EXPECT_EQ(logs.count("[zolvik/frames] 777: "), 1u);
}

}  // namespace
}  // namespace zolvik

// A recording's segments pushed through a flaky server, an interrupted finish and an outbox that is
// killed and started again: the server ends up holding every segment, and nothing is left on disk.
#include <gtest/gtest.h>

#include <random>

#include "state/controller.h"
#include "server/journal.h"
#include "server/outbox_task.h"
#include "server/uploader.h"
#include "support/log_recorder.h"
#include "support/run_task.h"
#include "support/test_app.h"
#include "support/test_server/api_routes.h"
#include "support/test_server/test_server.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::eventually;

constexpr Millis kRequestCap = 200ms;

std::string moof_segment_bytes(std::uint32_t seq) {
    std::string bytes = "moof-" + std::to_string(seq) + "-";
    bytes.resize(2000 + seq % 97, static_cast<char>('a' + seq % 26));
    return bytes;
}

TEST(UploadFaults, EverySegmentReachesTheServerThroughFaultsAndAnOutboxRestart) {
    constexpr std::uint32_t kSegments = 300;
    const std::string id = "rec000000042";
    test::TestServer server;
    auto api = test::install_api_routes(server);
    {
        std::lock_guard lock(api->mutex);
        api->recordings[id].id = id;
    }
    testing::TestApp t;
    testing::LogRecorder logs;

    // Six posts in ten fail: server errors, a time-out (held past the client's limit, then cut) or a cut.
    std::mt19937 random(20261214);
    std::map<std::string, int> injected;
    for (int i = 0; i < 6000; ++i) {
        auto roll = random() % 100;
        test::Fault fault;
        if (roll < 25) {
            fault = test::Fault::answer(503), ++injected["503"];
        } else if (roll < 35) {
            fault = test::Fault::answer(500), ++injected["500"];
        } else if (roll < 45) {
            fault = test::Fault::delayed(kRequestCap + 100ms), fault.drop = true, ++injected["time-out"];
        } else if (roll < 60) {
            fault = test::Fault::dropped(), ++injected["cut"];
        }
        server.push_fault(test::kUploadRoute, fault);
    }
    // The finish cannot ask which segments are missing, and the first stop calls get no answer.
    server.set_fault(test::kMissingRoute, test::Fault::answer(503));
    for (int i = 0; i < 3; ++i) server.push_fault(test::kStopRoute, test::Fault::dropped());

    auto client = new_api_client(server.base_url(), std::string("zvd_token"));
    client.timeout_cap = kRequestCap;
    UploaderTimings timings;
    timings.first_pause = 2ms;
    timings.drain_poll = 5ms;
    auto outbox = app_data_subdir(*t.app, kOutboxDir);
    auto segment_dir = app_data_subdir(*t.app, kSegmentsDir) / id;
    auto entry = new_entry(id, server.base_url(), unix_millis_now());
    write_journal(outbox, entry);

    auto uploader = start_uploader(client, id, segment_dir, [] { return std::optional<std::string>("own-42"); },
                                   timings);
    for (std::uint32_t seq = 0; seq < kSegments; ++seq) on_segment_ready(uploader, moof_segment_bytes(seq));
    ASSERT_TRUE(eventually([&] { return uploader->sets().pending.empty(); }, 120s));
    testing::run_task(drain_uploads(uploader), 30s);
    auto left = segments_left(*uploader);
    EXPECT_GT(left, 0u) << "the faults should leave work for the outbox";
    EXPECT_TRUE(uploader->sets().refused.empty());

    // The outbox asks as well before it stops: its first questions fail, later ones are answered.
    server.clear_faults(test::kMissingRoute);
    for (int i = 0; i < 3; ++i) server.push_fault(test::kMissingRoute, test::Fault::answer(503));

    entry.total = kSegments;
    entry.duration_ms = 1000ull * kSegments;
    entry.reason = "user";
    entry.relay_owner = "own-42";
    write_journal(outbox, entry);

    OutboxOptions options;
    options.pass_interval = 20ms;
    options.request_timeout_cap = kRequestCap;

    // The first launch's outbox is killed after a few of its posts.
    auto first = Controller::create(t.app, Snapshot{}, std::string("zvd_token"), std::nullopt);
    auto before = server.received(test::kUploadRoute).size();
    auto task = spawn_abortable("test", resume_outbox(first, options));
    ASSERT_TRUE(eventually([&] { return server.received(test::kUploadRoute).size() >= before + 8; }, 30s));
    task.abort();
    ASSERT_TRUE(eventually([&] { return task.finished(); }, 10s));
    EXPECT_TRUE(fs::exists(outbox / (id + ".json"))) << "the kill came before the outbox finished";

    // The next launch finishes it.
    auto second = Controller::create(t.app, Snapshot{}, std::string("zvd_token"), std::nullopt);
    start_session_task_once(second, options);
    ASSERT_TRUE(eventually([&] { return second->outbox_running.load() == 0; }, 120s));

    std::lock_guard lock(api->mutex);
    const auto& rec = api->recordings[id];
    ASSERT_EQ(rec.segments.size(), kSegments);
    for (std::uint32_t seq = 0; seq < kSegments; ++seq) ASSERT_EQ(rec.segments.at(seq), moof_segment_bytes(seq)) << seq;
    EXPECT_TRUE(rec.committed);
    EXPECT_FALSE(rec.stop_bodies.empty());
    EXPECT_TRUE(load_journals(outbox).empty());
    EXPECT_FALSE(fs::exists(segment_dir));
    std::cout << "segments left to the outbox: " << left << "; upload requests: "
              << server.received(test::kUploadRoute).size() << "; injected:";
    for (const auto& [kind, n] : injected) std::cout << " " << kind << "=" << n;
    std::cout << "\n";
}

}  // namespace
}  // namespace zolvik

// Whether the segment uploader keeps up with a live recording when the server is slow: one segment of a
// 2.5 Mbit/s stream (312,500 bytes) every second, every post held 300 ms by the test server. Prints, per
// run, how long each segment took from hand-over to acceptance and the most segments waiting at once;
// keeping up means that stays flat instead of growing with the recording's length.
// Usage: bench_uploader_throughput [seconds] [post-ms]   (defaults 30 and 300)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "server/journal.h"
#include "server/uploader.h"
#include "support/test_app.h"
#include "support/test_server/api_routes.h"
#include "support/test_server/test_server.h"

using namespace zolvik;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    int post_ms = argc > 2 ? std::atoi(argv[2]) : 300;
    constexpr std::size_t kSegmentBytes = 2'500'000 / 8;
    const std::string id = "rec000000777";

    test::TestServer server;
    auto api = test::install_api_routes(server);
    {
        std::lock_guard lock(api->mutex);
        api->recordings[id].id = id;
    }
    server.set_fault("POST /api/zolviks/{id}/video-chunks", test::Fault::delayed(std::chrono::milliseconds(post_ms)));
    testing::TempDir dir;
    auto uploader = start_uploader(new_api_client(server.base_url(), std::string("zvd_bench")), id,
                                   dir.path() / "segments" / id, {});

    std::mutex mutex;
    std::map<std::uint32_t, Clock::time_point> handed;
    std::map<std::uint32_t, double> took_ms;
    std::size_t most_waiting = 0;
    auto sample = [&] {
        auto sets = uploader->sets();
        std::lock_guard lock(mutex);
        for (auto seq : sets.done)
            if (!took_ms.count(seq) && handed.count(seq))
                took_ms[seq] = std::chrono::duration<double, std::milli>(Clock::now() - handed[seq]).count();
        most_waiting = std::max(most_waiting, sets.pending.size());
    };

    std::string segment(kSegmentBytes, '\x5a');
    auto start = Clock::now();
    for (int s = 0; s < seconds; ++s) {
        {
            std::lock_guard lock(mutex);
            handed[static_cast<std::uint32_t>(s)] = Clock::now();
        }
        on_segment_ready(uploader, segment);
        auto next = start + std::chrono::seconds(s + 1);
        while (Clock::now() < next) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    while (uploader->sets().done.size() < static_cast<std::size_t>(seconds) &&
           Clock::now() < start + std::chrono::seconds(seconds + 30)) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sample();

    std::vector<double> all;
    for (const auto& [seq, ms] : took_ms) all.push_back(ms);
    std::sort(all.begin(), all.end());
    double first_half = 0, second_half = 0;
    for (const auto& [seq, ms] : took_ms) (static_cast<int>(seq) < seconds / 2 ? first_half : second_half) += ms;
    std::printf("segments %d x %zu bytes, one per second, each post held %d ms\n", seconds, kSegmentBytes, post_ms);
    std::printf("accepted %zu, left %u, most waiting at once %zu\n", all.size(), segments_left(*uploader),
                most_waiting);
    if (!all.empty())
        std::printf("hand-over to acceptance: median %.1f ms, max %.1f ms; mean first half %.1f ms, second half %.1f ms\n",
                    all[all.size() / 2], all.back(), first_half / std::max(1, seconds / 2),
                    second_half / std::max(1, seconds - seconds / 2));
    return all.size() == static_cast<std::size_t>(seconds) ? 0 : 1;
}

/*
 * Stands in for the platform's self-update service in tests. build records the requested timeout
 * and hands out a FakeUpdater bound to the service. That updater's check and download share one
 * counting routine, and its install records the bundle path. Every knob and record is read and
 * written under the service's mutex, so tests can poll the *_now accessors from another thread
 * while operations run. Each check or download counts in in_flight while it runs, and the
 * destructor waits up to two seconds for that count to reach zero.
 */
#include "support/fake_platform/fake_update_service.h"

#include <stdexcept>
#include <thread>

namespace zolvik::testing {
namespace {

// Polls the shared cancel flag every 5 ms rather than blocking, so a hanging fake call ends within
// about one poll interval of the flag being raised.
Task<void> wait_for_cancel(const platform::CancelFlag& cancel) {
    while (!cancel->load()) co_await sleep_for(Millis(5));
}

// Scoped counter: raises the given atomic on construction and lowers it on destruction. A
// coroutine frame holding one counts as in flight until the frame is destroyed, whether the call
// answers, fails or is cancelled.
struct InFlight {
    explicit InFlight(std::atomic<int>& counter) : counter_(counter) { ++counter_; }
    ~InFlight() { --counter_; }
    std::atomic<int>& counter_;
};

class FakeUpdater : public platform::Updater {
public:
    explicit FakeUpdater(FakeUpdateService& owner) : owner_(owner) {}

    Task<Result<std::optional<platform::AvailableUpdate>>> check(platform::CancelFlag cancel) override {
        return answer(&FakeUpdateService::checks, &FakeUpdateService::hanging_checks, &FakeUpdateService::check_answer,
                      std::move(cancel));
    }

    // The offered update is ignored; the answer comes only from the download knobs.
    Task<Result<platform::DownloadedPackage>> download(platform::AvailableUpdate, platform::CancelFlag cancel) override {
        return answer(&FakeUpdateService::downloads, &FakeUpdateService::hanging_downloads,
                      &FakeUpdateService::download_answer, std::move(cancel));
    }

    // Runs synchronously under the mutex. The bundle path is recorded before the throw check, so a
    // throwing install still shows up in installs.
    Result<void> install(const platform::DownloadedPackage&, const std::filesystem::path& bundle) override {
        std::lock_guard lock(owner_.mutex);
        owner_.installs.push_back(bundle);
        if (owner_.install_throws) throw std::runtime_error(*owner_.install_throws);
        return owner_.install_answer;
    }

private:
    // Counts the call, then either hangs until cancelled (while hanging calls are queued) or gives the
    // configured answer.
    template <class T>
    Task<T> answer(std::size_t FakeUpdateService::*calls, std::size_t FakeUpdateService::*hanging, T FakeUpdateService::*reply,
                   platform::CancelFlag cancel) {
        // Declared first, so the in-flight count is raised before anything else in the coroutine
        // and lowered last when its frame goes away.
        InFlight guard(owner_.in_flight);
        bool hang = false;
        {
            std::lock_guard lock(owner_.mutex);
            ++(owner_.*calls);
            // Each queued hang is used up by exactly one call. For example, with hanging_checks at
            // 2 the first two checks hang and the third returns check_answer.
            if (owner_.*hanging > 0) {
                --(owner_.*hanging);
                hang = true;
            }
        }
        // The mutex is released before waiting, so the test can read counters and change knobs
        // while this call hangs.
        if (hang) {
            co_await wait_for_cancel(cancel);
            std::lock_guard lock(owner_.mutex);
            ++owner_.cancelled;
            co_return make_error("cancelled");
        }
        std::lock_guard lock(owner_.mutex);
        // The reply is copied under the lock, so a test changing the knob at the same time does
        // not race with the copy.
        co_return owner_.*reply;
    }

    FakeUpdateService& owner_;
};

}  // namespace

FakeUpdateService::~FakeUpdateService() {
    // Bounded wait: after two seconds the service is torn down even if some call is still running.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (in_flight.load() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Result<std::unique_ptr<platform::Updater>> FakeUpdateService::build(std::chrono::milliseconds request_timeout) {
    std::lock_guard lock(mutex);
    builds.push_back(request_timeout);
    // The timeout is recorded even when the build fails, so builds_now counts failed attempts too.
    if (build_error) return make_error(*build_error);
    return std::unique_ptr<platform::Updater>(std::make_unique<FakeUpdater>(*this));
}

Result<std::filesystem::path> FakeUpdateService::executable_path() {
    std::lock_guard lock(mutex);
    return executable;
}

std::size_t FakeUpdateService::checks_now() {
    std::lock_guard lock(mutex);
    return checks;
}
std::size_t FakeUpdateService::downloads_now() {
    std::lock_guard lock(mutex);
    return downloads;
}
std::size_t FakeUpdateService::cancelled_now() {
    std::lock_guard lock(mutex);
    return cancelled;
}
std::size_t FakeUpdateService::builds_now() {
    std::lock_guard lock(mutex);
    return builds.size();
}
std::vector<std::filesystem::path> FakeUpdateService::installs_now() {
    std::lock_guard lock(mutex);
    return installs;
}

// The download address and signature text are fixed; only the two versions vary between offers.
platform::AvailableUpdate make_offer(std::string version, std::string current) {
    platform::AvailableUpdate offer;
    offer.version = std::move(version);
    offer.current_version = std::move(current);
    offer.url = "http://127.0.0.1:1/package";
    offer.signature = "c2lnbmF0dXJl";
    return offer;
}

}  // namespace zolvik::testing

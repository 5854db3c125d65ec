#include "runtime/leaving.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace zolvik::runtime {
namespace {

struct Leaving {
    std::atomic<bool> raised{false};
    std::mutex mutex;
    std::condition_variable woken;
};

// Never destroyed: it is read by pool threads while the exit handlers and static destructors run.
Leaving& state() {
    static auto* leaving = new Leaving;
    return *leaving;
}

}  // namespace

bool leaving() { return state().raised.load(std::memory_order_acquire); }

void start_leaving() {
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.raised.store(true, std::memory_order_release);
    }
    s.woken.notify_all();
}

bool pause_unless_leaving(std::chrono::milliseconds duration) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    return s.woken.wait_for(lock, duration, [&] { return s.raised.load(std::memory_order_acquire); });
}

}  // namespace zolvik::runtime

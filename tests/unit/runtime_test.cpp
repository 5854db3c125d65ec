#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/sync.h"
#include "support/run_task.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run_task;

TEST(Notify, WakesOnlyCurrentWaiters) {
    Notify notify;
    notify.notify_waiters();  // nobody waits yet: lost
    std::atomic<int> waiting{0};
    std::atomic<int> woken{0};
    auto waiter = [](Notify& n, std::atomic<int>& waiting, std::atomic<int>& w) -> Task<void> {
        // The ticket marks where the wait begins, so the notification below reaches a waiter that has
        // not parked yet on a slow machine.
        auto ticket = n.ticket();
        ++waiting;
        co_await n.notified(ticket);
        ++w;
    };
    spawn("test", waiter(notify, waiting, woken));
    spawn("test", waiter(notify, waiting, woken));
    ASSERT_TRUE(eventually([&] { return waiting.load() == 2; }, 30s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(woken.load(), 0) << "a notification sent before anyone waited must be lost";
    notify.notify_waiters();
    EXPECT_TRUE(eventually([&] { return woken.load() == 2; }));
}

TEST(Notify, TicketTakenBeforeTheCheckCatchesALaterNotification) {
    Notify notify;
    auto ticket = notify.ticket();
    notify.notify_waiters();
    // The wait starts after the notification, but the ticket predates it.
    EXPECT_NO_THROW(run_task(notify.notified(ticket), 1s));
}

TEST(OneShot, WaitAfterSetReturnsAtOnce) {
    OneShot signal;
    std::atomic<bool> done{false};
    spawn("test", [](OneShot& s, std::atomic<bool>& d) -> Task<void> {
        co_await s.wait();
        d = true;
    }(signal, done));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done.load());
    signal.set();
    EXPECT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_NO_THROW(run_task(signal.wait(), 1s));
}

TEST(Interval, SkipsMissedTicks) {
    auto ticks = run_task([]() -> Task<int> {
        Interval interval(20ms);
        co_await interval.tick();  // immediate
        co_await sleep_for(110ms);  // five periods missed
        auto start = std::chrono::steady_clock::now();
        co_await interval.tick();  // late: comes at once or on the grid, never as a burst
        co_await interval.tick();
        co_await interval.tick();
        auto elapsed = std::chrono::steady_clock::now() - start;
        co_return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }());
    // Three ticks after a stall span at least one whole period: the missed ones were dropped, not
    // replayed as a burst of immediate ticks.
    EXPECT_GE(ticks, 19);
}

// A task aborted while it waits (on a timer or on a notification) ends with the abort, never running
// past its wait; aborting or notifying after the end does nothing.
TEST(AbortHandle, CancelsATaskWhileItWaits) {
    struct Case {
        const char* name;
        bool on_timer;
    };
    const Case cases[] = {{"sleeping", true}, {"parked on a notification", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Notify notify;
        std::atomic<bool> waiting{false};
        std::atomic<bool> woke{false};
        std::atomic<bool> aborted{false};
        auto handle = spawn_abortable("test", [](bool on_timer, Notify& n, std::atomic<bool>& waiting,
                                                 std::atomic<bool>& woke, std::atomic<bool>& aborted) -> Task<void> {
            try {
                // Set on the task's strand, where the abort is delivered too: the abort finds it waiting.
                waiting = true;
                if (on_timer)
                    co_await sleep_for(60s);
                else
                    co_await n.notified();
                woke = true;
            } catch (const boost::system::system_error&) {
                aborted = true;
                throw;
            }
        }(c.on_timer, notify, waiting, woke, aborted));
        ASSERT_TRUE(eventually([&] { return waiting.load(); }, 30s));
        handle.abort();
        EXPECT_TRUE(eventually([&] { return handle.finished(); }, 30s));
        EXPECT_TRUE(aborted.load());
        EXPECT_FALSE(woke.load());
        notify.notify_waiters();  // the aborted waiter is gone; this must not crash
        handle.abort();           // after the end: nothing
    }
}

TEST(Channel, BoundedTrySendRefusesWhenFullAndReceivesInOrder) {
    Channel<int> channel(2);
    EXPECT_TRUE(channel.try_send(1));
    EXPECT_TRUE(channel.try_send(2));
    EXPECT_FALSE(channel.try_send(3));
    auto got = run_task([](Channel<int>& c) -> Task<std::vector<int>> {
        std::vector<int> out;
        out.push_back(*co_await c.recv());
        out.push_back(*co_await c.recv());
        co_return out;
    }(channel));
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Channel, ReceiverWaitsForASendAndEndsAfterClose) {
    Channel<int> channel;
    std::vector<std::optional<int>> received;
    std::atomic<bool> done{false};
    spawn("test", [](Channel<int>& c, std::vector<std::optional<int>>& out, std::atomic<bool>& d) -> Task<void> {
        for (;;) {
            auto item = co_await c.recv();
            out.push_back(item);
            if (!item) break;
        }
        d = true;
    }(channel, received, done));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(channel.try_send(7));
    EXPECT_TRUE(channel.try_send(8));
    channel.close();
    EXPECT_FALSE(channel.try_send(9));
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0], 7);
    EXPECT_EQ(received[1], 8);
    EXPECT_EQ(received[2], std::nullopt);
}

TEST(Semaphore, LimitsConcurrency) {
    Semaphore semaphore(2);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < 8; ++i) {
        spawn("test", [](Semaphore& sem, std::atomic<int>& in, std::atomic<int>& peak,
                         std::atomic<int>& done) -> Task<void> {
            auto permit = co_await sem.acquire();
            int now = ++in;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            co_await sleep_for(10ms);
            --in;
            ++done;
        }(semaphore, inside, most, finished));
    }
    EXPECT_TRUE(eventually([&] { return finished.load() == 8; }));
    EXPECT_EQ(most.load(), 2);
    EXPECT_EQ(semaphore.available(), 2u);
}

TEST(WithTimeout, AnswersNothingWhenTheTaskIsTooSlow) {
    auto slow = run_task(with_timeout(20ms, []() -> Task<int> {
        co_await sleep_for(5s);
        co_return 1;
    }()));
    EXPECT_FALSE(slow.has_value());
    auto quick = run_task(with_timeout(1s, []() -> Task<int> { co_return 42; }()));
    EXPECT_EQ(quick, 42);
    EXPECT_FALSE(run_task(with_timeout(20ms, sleep_for(5s))));
}

TEST(RunBlocking, ReturnsTheValueAndCarriesExceptions) {
    EXPECT_EQ(run_task(run_blocking([] { return 5; })), 5);
    EXPECT_THROW(run_task(run_blocking([]() -> int { throw std::runtime_error("boom"); })), std::runtime_error);
}

// An abort right after the spawn may land before the task first runs; it must end the task quietly
// whether or not the task ever waits.
TEST(AbortHandle, AnAbortBeforeTheTaskFirstRunsEndsItQuietly) {
    std::atomic<int> ran{0};
    for (int i = 0; i < 200; ++i) {
        auto waits = spawn_abortable("test", [](std::atomic<int>& count) -> Task<void> {
            ++count;
            co_await sleep_for(5s);
        }(ran));
        auto never_waits = spawn_abortable("test", [](std::atomic<int>& count) -> Task<void> {
            ++count;
            co_return;
        }(ran));
        waits.abort();
        never_waits.abort();
        ASSERT_TRUE(eventually([&] { return waits.finished() && never_waits.finished(); }, 2s)) << i;
    }
}

// An abort that lands while the blocking work runs must end the task quietly once the work is done,
// both for work with a value and without: the process must survive and the task must be finished.
TEST(RunBlocking, AnAbortDuringTheWorkEndsTheTaskAtItsNextWait) {
    for (bool with_value : {true, false}) {
        SCOPED_TRACE(with_value ? "with a value" : "without a value");
        std::atomic<bool> working{false};
        std::atomic<bool> release{false};
        std::atomic<bool> work_done{false};
        std::atomic<bool> went_on{false};
        auto handle = spawn_abortable(
            "test", [](bool value, std::atomic<bool>& began, std::atomic<bool>& go, std::atomic<bool>& done,
                       std::atomic<bool>& on) -> Task<void> {
                auto work = [&began, &go, &done] {
                    began = true;
                    while (!go.load()) std::this_thread::sleep_for(1ms);
                    done = true;
                };
                if (value) {
                    auto got = co_await run_blocking([work] {
                        work();
                        return 7;
                    });
                    EXPECT_EQ(got, 7);
                } else {
                    co_await run_blocking(work);
                }
                // Far beyond the wait for the end below: only the abort ends the task in time.
                co_await sleep_for(60s);
                on = true;
            }(with_value, working, release, work_done, went_on));
        // However slowly the task gets going, the abort comes only once the work runs.
        EXPECT_TRUE(eventually([&] { return working.load(); }, 30s));
        handle.abort();
        std::this_thread::sleep_for(20ms);  // the abort is delivered while the work still runs
        release = true;
        EXPECT_TRUE(eventually([&] { return handle.finished(); }, 30s));
        EXPECT_TRUE(work_done.load());
        EXPECT_FALSE(went_on.load());
    }
}

}  // namespace
}  // namespace zolvik

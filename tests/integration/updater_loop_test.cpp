/*
 * Runs the updater task against a fake update service and checks how a pass goes through its log
 * lines, the fake's call counters and the controller's snapshot. A pass sets up the service,
 * checks, downloads, and installs into an app bundle, then waits for a restart. UpdaterRun builds
 * the app, the controller and a bundle holding an executable, and primes the fake to offer 1.2.0
 * over a running 1.1.9. A test changes fields or timings before start(), and the destructor aborts
 * the task and waits for it to finish. Phases published on the controller and its outbox_running
 * flag are how tests pause the loop or hold it back.
 */
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "state/controller.h"
#include "app/updater.h"
#include "support/fake_platform/fake_update_service.h"
#include "support/log_recorder.h"
#include "support/run_task.h"
#include "support/test_app.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpdateService;
using testing::eventually;
using testing::LogRecorder;
using testing::make_offer;


// An updater task against the fake service, with a bundle to install into and shortened durations.
struct UpdaterRun {
    UpdaterRun() {
        // The app reaches the fake through this pointer; the "no service" case sets it to null.
        t.app->updates = &service;
        ctl = Controller::create(t.app, Snapshot{}, std::nullopt, std::nullopt);
        // The executable sits in the bundle's bin folder, which lets the install go ahead; the
        // "not in a bundle" case points it elsewhere and is refused.
        bundle = t.dir.path() / "Apps" / "Zolvik.app";
        std::filesystem::create_directories(bundle / "bin");
        std::ofstream(bundle / "bin" / "zolvik") << "#!/bin/sh\n";
        service.executable = bundle / "bin" / "zolvik";
        // make_offer takes the offered version first and the running one second, as the "1.2.0 is
        // available (this is 1.1.9)" line shows.
        service.check_answer = std::optional(make_offer("1.2.0", "1.1.9"));
        service.download_answer = platform::DownloadedPackage{"1.2.0", "c2ln", "bytes"};
    }
    ~UpdaterRun() {
        // Aborting first lets every test end with the task still running, which the failure cases
        // rely on.
        task.abort();
        EXPECT_TRUE(eventually([&] { return task.finished(); }));
    }

    // Each test sets its timings and service answers before this call.
    void start() { task = spawn_abortable(kUpdaterTarget, run_updater(ctl, timings)); }
    void set_phase(Phase phase) {
        // The snapshot stores the phase as a std::uint8_t, hence the cast.
        ctl->publish([&](Snapshot& s) { s.phase = static_cast<std::uint8_t>(phase); });
    }

    LogRecorder logs;
    testing::TestApp t;
    FakeUpdateService service;
    std::shared_ptr<Controller> ctl;
    std::filesystem::path bundle;
    // first_check of 1 ms starts the first pass at once. The 1 h period keeps a second pass out of
    // any test that does not shorten it. The 600 s request_timeout is what the first test expects
    // the service to be built with.
    UpdaterTimings timings{.first_check = 1ms,
                           .period = 1h,
                           .busy_step = 10ms,
                           .watch_step = 50ms,
                           .check_limit = 2s,
                           .request_timeout = 600s};
    AbortHandle task;
};

TEST(UpdaterLoop, InstallsANewerReleasePublishesItAndStops) {
    UpdaterRun run;
    // A short period, so the 100 ms sleep below would span several passes if the loop kept going
    // after the install.
    run.timings.period = 20ms;
    run.start();

    ASSERT_TRUE(run.logs.wait_for("[zolvik/update] 1.2.0 is installed; waiting for the person to restart", 5s));
    // After installing, the task ends by itself.
    EXPECT_TRUE(eventually([&] { return run.task.finished(); }));
    EXPECT_EQ(run.logs.count("[info zolvik_desktop_lib::updater] [zolvik/update] 1.2.0 is available (this is 1.1.9)"), 1u);
    // The install targets the bundle folder, not the executable inside it.
    EXPECT_EQ(run.service.installs_now(), std::vector<std::filesystem::path>{run.bundle});
    EXPECT_EQ(run.ctl->snapshot_locked().update_version, std::optional<std::string>("1.2.0"));
    auto states = run.t.shell.payloads_of("zolvik://state");
    ASSERT_FALSE(states.empty());
    // The state published to the shell carries the new version.
    EXPECT_NE(states.back().find(R"("update":{"version":"1.2.0"})"), std::string::npos) << states.back();
    EXPECT_EQ(run.service.builds, std::vector<Millis>{600s});

    // No further pass once installed, however many periods go by.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(run.service.builds_now(), 1u);
    EXPECT_EQ(run.service.checks_now(), 1u);
}

// Each outcome ends the pass with its own line and goes no further; the next pass comes a period later.
TEST(UpdaterLoop, EndsThePassOnEachFailureWithItsLine) {
    struct Case {
        const char* name;
        std::function<void(UpdaterRun&)> arrange;
        const char* line;
        std::size_t checks;
        std::size_t downloads;
        std::size_t installs;
        bool as_nobody = false;
    };
    // One line covers three cases: an unreadable executable path, an executable outside a bundle,
    // and a bundle whose parent folder is not writable.
    const char* cannot_replace =
        "[warning zolvik_desktop_lib::updater] [zolvik/update] 1.2.0: this app cannot replace itself where it is "
        "installed (needs an administrator, or it is not an installed app); not installing";
    const Case cases[] = {
        {"no service", [](UpdaterRun& r) { r.t.app->updates = nullptr; },
         "[warning zolvik_desktop_lib::updater] [zolvik/update] could not set up the check: ", 0, 0, 0},
        {"build fails", [](UpdaterRun& r) { r.service.build_error = "no feed configured"; },
         "[warning zolvik_desktop_lib::updater] [zolvik/update] could not set up the check: no feed configured", 0, 0, 0},
        {"check fails", [](UpdaterRun& r) { r.service.check_answer = make_error("the feed answered 500"); },
         "[warning zolvik_desktop_lib::updater] [zolvik/update] the check failed: the feed answered 500", 1, 0, 0},
        {"up to date", [](UpdaterRun& r) { r.service.check_answer = std::optional<platform::AvailableUpdate>{}; },
         "[info zolvik_desktop_lib::updater] [zolvik/update] up to date", 1, 0, 0},
        {"not newer",
         [](UpdaterRun& r) { r.service.check_answer = std::optional(make_offer("1.2.0-beta.2", "1.2.0-beta.1")); },
         "[warning zolvik_desktop_lib::updater] [zolvik/update] refusing 1.2.0-beta.2: not newer than the running "
         "1.2.0-beta.1",
         1, 0, 0},
        {"unreadable version", [](UpdaterRun& r) { r.service.check_answer = std::optional(make_offer("v1.2.0", "1.1.9")); },
         "[warning zolvik_desktop_lib::updater] [zolvik/update] refusing v1.2.0: not newer than the running 1.1.9", 1, 0,
         0},
        {"executable unreadable", [](UpdaterRun& r) { r.service.executable = make_error("no /proc"); }, cannot_replace, 1,
         0, 0},
        {"not in a bundle",
         [](UpdaterRun& r) {
             // Only the folder is created, so the executable path lies outside any bundle.
             std::filesystem::create_directories(r.t.dir.path() / "plain");
             r.service.executable = r.t.dir.path() / "plain" / "zolvik";
         },
         cannot_replace, 1, 0, 0},
        {"read-only folder",
         [](UpdaterRun& r) {
             ::chmod(r.bundle.c_str(), 0777);
             ::chmod(r.t.dir.path().c_str(), 0755);
             ::chmod(r.bundle.parent_path().c_str(), 0555);
         },
         cannot_replace, 1, 0, 0, true},
        {"download fails", [](UpdaterRun& r) { r.service.download_answer = make_error("the signature does not match"); },
         "[warning zolvik_desktop_lib::updater] [zolvik/update] 1.2.0: the download failed: the signature does not "
         "match",
         1, 1, 0},
        {"install fails", [](UpdaterRun& r) { r.service.install_answer = make_error("the disk is full"); },
         "[warning zolvik_desktop_lib::updater] [zolvik/update] 1.2.0: the install failed: the disk is full", 1, 1, 1},
        {"install breaks", [](UpdaterRun& r) { r.service.install_throws = "bad_alloc"; },
         "[warning zolvik_desktop_lib::updater] [zolvik/update] 1.2.0: the install did not finish: bad_alloc", 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterRun run;
        c.arrange(run);
        // access() answers for the real user; as root every folder would look writable.
        bool switched = c.as_nobody && ::getuid() == 0;
        if (switched) {
            // Only the real uid changes; the effective uid stays 0, which is what allows the
            // switch back below.
            ASSERT_EQ(::setresuid(65534, static_cast<uid_t>(-1), static_cast<uid_t>(-1)), 0);
        }
        run.start();
        auto seen = run.logs.wait_for(c.line, 5s);
        if (switched) {
            // Restored before any ASSERT can return, so later cases and the teardown run with the
            // original uid.
            ASSERT_EQ(::setresuid(0, static_cast<uid_t>(-1), static_cast<uid_t>(-1)), 0);
        }
        ASSERT_TRUE(seen) << run.logs.text();
        // Long enough for the loop to take further steps if it wrongly went on; the counters below
        // then show that it did not.
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(run.service.checks_now(), c.checks);
        EXPECT_EQ(run.service.downloads_now(), c.downloads);
        EXPECT_EQ(run.service.installs_now().size(), c.installs);
        EXPECT_EQ(run.ctl->snapshot_locked().update_version, std::nullopt);
        EXPECT_EQ(run.logs.count("is installed; waiting"), 0u);
        // A failed pass does not end the task; it waits out the 1 h period.
        EXPECT_FALSE(run.task.finished());
    }
}

// A recording that begins while a check or a download hangs pauses it at once (long before the step's
// own limit); nothing more happens while it goes on, and the step runs again once it is over.
TEST(UpdaterLoop, ARecordingPausesTheHangingStepWhichRunsAgainAfterwards) {
    struct Case {
        const char* name;
        bool hanging_check;
        std::vector<Phase> recording;
        const char* paused_line;
        const char* done_line;
        std::size_t checks, downloads, installs;
    };
    const Case cases[] = {
        {"check", true, {Phase::Recording},
         "[info zolvik_desktop_lib::updater] [zolvik/update] the check was paused for a recording",
         "[zolvik/update] up to date", 2, 0, 0},
        {"download", false, {Phase::Countdown, Phase::Recording},
         "[info zolvik_desktop_lib::updater] [zolvik/update] 1.2.0: paused for a recording",
         "[zolvik/update] 1.2.0 is installed; waiting for the person to restart", 1, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterRun run;
        // The step's own limit is far off, so only the watch on the phase can end it in time. The watch
        // step is long enough that a few of them are room for a loaded machine and still a small part of
        // the limit.
        run.timings.check_limit = 60s;
        run.timings.watch_step = 250ms;
        // Four watch steps make 1 s, against a 60 s check limit.
        const auto at_once = run.timings.watch_step * 4;
        if (c.hanging_check) {
            // The first check hangs; the retry after the recording gets the empty answer and logs
            // "up to date".
            run.service.hanging_checks = 1;
            run.service.check_answer = std::optional<platform::AvailableUpdate>{};
        } else {
            run.service.hanging_downloads = 1;
        }
        auto hanging = [&] { return c.hanging_check ? run.service.checks_now() : run.service.downloads_now(); };
        run.start();
        // Waits until the hanging call has started, so the phase change lands while it is in
        // flight.
        ASSERT_TRUE(eventually([&] { return hanging() == 1; }, 30s));

        auto started = std::chrono::steady_clock::now();
        run.set_phase(c.recording.front());
        auto paused = run.logs.wait_for(c.paused_line, 30s);
        ASSERT_TRUE(paused) << run.logs.text();
        EXPECT_LT(*paused - started, at_once)
            << std::chrono::duration_cast<std::chrono::milliseconds>(*paused - started).count() << " ms";
        // Pausing cancels the hung call at the fake.
        EXPECT_TRUE(eventually([&] { return run.service.cancelled_now() == 1; }, 30s));

        // Nothing runs again while the recording goes on.
        for (auto phase : c.recording) run.set_phase(phase);
        // Five busy steps give the loop room to retry if it ignored the recording.
        std::this_thread::sleep_for(run.timings.busy_step * 5);
        EXPECT_EQ(hanging(), 1u);
        EXPECT_TRUE(run.service.installs_now().empty());

        run.set_phase(Phase::Idle);
        ASSERT_TRUE(run.logs.wait_for(c.done_line, 30s)) << run.logs.text();
        // In the check case this is 2 checks, the hung one and its retry. In the download case it
        // is one check, two downloads and then the install.
        EXPECT_EQ(run.service.checks_now(), c.checks);
        EXPECT_EQ(run.service.downloads_now(), c.downloads);
        EXPECT_EQ(run.service.installs_now().size(), c.installs);
        // The service is built once for the whole pass despite the pause.
        EXPECT_EQ(run.service.builds_now(), 1u);
    }
}

TEST(UpdaterLoop, TheOutboxSendingHoldsTheCheckBack) {
    UpdaterRun run;
    // While outbox_running is non-zero, the loop builds the service but makes no check.
    run.ctl->outbox_running.store(1);
    run.start();
    // The loop builds the service first; on a loaded machine that alone can outlast a few busy steps.
    ASSERT_TRUE(eventually([&] { return run.service.builds_now() == 1u; }));
    std::this_thread::sleep_for(run.timings.busy_step * 5);
    EXPECT_EQ(run.service.builds_now(), 1u);
    EXPECT_EQ(run.service.checks_now(), 0u);

    // Check, download and install all follow; the wait only has to stay below the period the loop
    // would otherwise sleep.
    run.ctl->outbox_running.store(0);
    ASSERT_TRUE(run.logs.wait_for("is installed; waiting", 30s)) << run.logs.text();
}

TEST(UpdaterLoop, AHangingCheckIsAbandonedAndTheNextPassComesAPeriodLater) {
    UpdaterRun run;
    run.service.hanging_checks = 1;
    run.service.check_answer = std::optional<platform::AvailableUpdate>{};
    // A 100 ms limit, which the expected line prints as "0.1 s".
    run.timings.check_limit = 100ms;
    run.timings.period = 200ms;
    run.start();

    auto abandoned =
        run.logs.wait_for("[warning zolvik_desktop_lib::updater] [zolvik/update] the check took longer than 0.1 s", 30s);
    ASSERT_TRUE(abandoned);
    EXPECT_TRUE(eventually([&] { return run.service.cancelled_now() == 1; }));
    EXPECT_EQ(run.service.builds_now(), 1u);

    auto next = run.logs.wait_for("[zolvik/update] up to date", 30s);
    ASSERT_TRUE(next);
    // The next pass starts no sooner than a full period after the abandoned check and builds the
    // service again, hence the second build.
    EXPECT_GE(*next - *abandoned, run.timings.period);
    EXPECT_EQ(run.service.builds_now(), 2u);
}

}  // namespace
}  // namespace zolvik

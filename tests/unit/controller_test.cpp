#include <gtest/gtest.h>

#include <thread>

#include "state/controller.h"
#include "app/tray_images.h"
#include "support/run_task.h"
#include "support/test_app.h"

namespace zolvik {
namespace {

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctl = Controller::create(t.app, Snapshot{}, std::nullopt, std::nullopt);
        t.app->register_controller(ctl);
        platform::TrayOptions tray;
        tray.id = "zolvik";
        ASSERT_TRUE(t.shell.create_tray(tray, nullptr).ok());
        // Cleared after the tray is made so that creating it does not count in tests that expect
        // no calls or events.
        t.shell.clear_records();
    }
    void set_phase(Phase phase) {
        // The snapshot keeps the phase as a std::uint8_t, so the enum is cast on the way in.
        ctl->publish([phase](Snapshot& s) { s.phase = static_cast<std::uint8_t>(phase); });
        t.shell.drain_main();
    }
    bool escape_registered() { return t.shell.is_shortcut_registered("Escape"); }

    testing::TestApp t;
    std::shared_ptr<Controller> ctl;
};

// Changing only the notice emits exactly one state payload at once and queues no main-thread work
// and no shell call.
TEST_F(ControllerTest, AChangeWithoutAPhaseChangeOnlyEmits) {
    ctl->publish([](Snapshot& s) { s.notice = "Hi"; });
    EXPECT_EQ(t.shell.payloads_of("zolvik://state").size(), 1u);
    EXPECT_EQ(t.shell.drain_main(), 0u);
    EXPECT_TRUE(t.shell.calls_snapshot().empty());
}

TEST_F(ControllerTest, PublishIfWithNothingToChangeEmitsNothing) {
    // publish_if reports false and emits nothing when the mutator returns false.
    EXPECT_FALSE(ctl->publish_if([](Snapshot&) { return false; }));
    EXPECT_TRUE(t.shell.events_snapshot().empty());
}

// Walks the phase edges: Countdown arms Escape, shows the busy image in colour and shows the
// island; Starting disarms Escape but keeps the busy image; Failed returns the idle template image
// and keeps the island; Finishing makes the island ignore the mouse; Idle removes the island.
TEST_F(ControllerTest, IndicatorsFollowEachPhaseEdge) {
    auto tray = t.shell.fake_tray("zolvik");

    set_phase(Phase::Countdown);
    EXPECT_TRUE(escape_registered());
    EXPECT_EQ(tray->image, tray_image_png(true));
    EXPECT_FALSE(tray->is_template);
    ASSERT_TRUE(t.shell.fake_window("island"));
    EXPECT_TRUE(t.shell.fake_window("island")->visible);

    set_phase(Phase::Starting);
    EXPECT_FALSE(escape_registered());
    EXPECT_EQ(tray->image, tray_image_png(true));

    set_phase(Phase::Failed);
    EXPECT_EQ(tray->image, tray_image_png(false));
    EXPECT_TRUE(tray->is_template);
    EXPECT_TRUE(t.shell.fake_window("island")) << "failed keeps the island";

    set_phase(Phase::Recording);
    set_phase(Phase::Finishing);
    EXPECT_TRUE(t.shell.fake_window("island")->ignores_mouse);

    set_phase(Phase::Idle);
    EXPECT_FALSE(t.shell.fake_window("island")) << "idle tears the island down";
    EXPECT_EQ(tray->image, tray_image_png(false));
}

TEST_F(ControllerTest, CountdownToIdleDisarmsEscape) {
    set_phase(Phase::Countdown);
    ASSERT_TRUE(escape_registered());
    set_phase(Phase::Idle);
    EXPECT_FALSE(escape_registered());
}

TEST_F(ControllerTest, EscapeDuringTheCountdownSetsTheCancelFlag) {
    set_phase(Phase::Countdown);
    // A release event leaves the flag at 0; only a press counts.
    t.shell.press_shortcut("Escape", platform::ShortcutState::Released);
    EXPECT_EQ(ctl->countdown_cancel.load(), 0);
    t.shell.press_shortcut("Escape");
    // The press only spawns the task that cancels.
    EXPECT_TRUE(testing::eventually([&] { return ctl->countdown_cancel.load() == 1; }));
}

// Two threads publish 200 times each, so 400 payloads arrive; each must pair notice a with copied
// true or notice b with copied false, showing every payload was taken from one whole state and not
// from a mix of both threads' writes.
TEST_F(ControllerTest, RacingPublishesEachEmitAConsistentCopy) {
    std::thread a([&] {
        for (int i = 0; i < 200; ++i) ctl->publish([](Snapshot& s) { s.notice = "a"; s.copied = true; });
    });
    std::thread b([&] {
        for (int i = 0; i < 200; ++i) ctl->publish([](Snapshot& s) { s.notice = "b"; s.copied = false; });
    });
    a.join();
    b.join();
    auto payloads = t.shell.payloads_of("zolvik://state");
    ASSERT_EQ(payloads.size(), 400u);
    for (const auto& p : payloads) {
        auto j = Json::parse(p);
        EXPECT_EQ(j["notice"] == "a", j["copied"] == true) << p;
    }
}

// The pages keep the last copy they receive, so the last one emitted must be the newest.
TEST_F(ControllerTest, RacingPublishesLeaveThePagesWithTheNewestCopy) {
    // Three hundred rounds give the two threads many chances to interleave; after both join, the
    // last payload must match the stored snapshot.
    for (int round = 0; round < 300; ++round) {
        std::thread a([&] { ctl->publish([](Snapshot& s) { s.notice = "a"; }); });
        std::thread b([&] { ctl->publish([](Snapshot& s) { s.notice = "b"; }); });
        a.join();
        b.join();
        auto last = Json::parse(t.shell.payloads_of("zolvik://state").back());
        ASSERT_EQ(last["notice"], ctl->snapshot_locked().notice) << "round " << round;
    }
}

// A PNG starts with an eight-byte signature whose bytes 1 to 3 spell PNG, then the IHDR chunk's
// length and type, so its big-endian width sits at offset 16 and its height at 20; 33 bytes cover
// the signature and the whole IHDR chunk.
TEST(TrayImages, AreThirtySixSquarePngs) {
    for (bool busy : {false, true}) {
        const auto& png = tray_image_png(busy);
        ASSERT_GT(png.size(), 33u);
        EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
        auto be32 = [&](std::size_t at) {
            return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
        };
        EXPECT_EQ(be32(16), 36);
        EXPECT_EQ(be32(20), 36);
    }
    // Busy and idle images must differ, or the tray would look the same in every phase.
    EXPECT_NE(tray_image_png(false), tray_image_png(true));
}

}  // namespace
}  // namespace zolvik

/*
 * Checks the window placement rules for the tray popover and the floating island against tables of
 * inputs and expected pixel results. The popover cases start with the bare centring formula
 * (popover_position). They go on to clamping inside the work area of the icon's monitor
 * (place_popover), and then to the fallback corner from tray_corner when no icon is known yet. The
 * island cases cover the lift over unreserved edges, picking the screen under the pointer, the
 * bottom-centre frame, and resizing about that frame's centre and bottom.
 */
#include <gtest/gtest.h>

#include "app/island.h"
#include "app/popover.h"
#include "app/tray_corner.h"
#include "app/window_prep.h"

namespace zolvik {
namespace {

using platform::Rect;
using platform::Screen;
using platform::ShellRect;

// Pins the constants that the later expected coordinates are computed from, so a changed value
// fails here by name rather than as a shifted point.
TEST(WindowGeometry, ConstantsAreTheSpecifiedOnes) {
    EXPECT_EQ(kPopoverWidth, 320);
    EXPECT_EQ(kPopoverInitialHeight, 260);
    EXPECT_EQ(kPopoverMinHeight, 120);
    EXPECT_EQ(kPopoverMaxHeight, 640);
    EXPECT_EQ(kPopoverOffsetBelowIcon, 4);
    EXPECT_EQ(kFallbackScaleFactor, 2.0);
    // The teardown delay is a member of App rather than a free constant, so it is read from App{}.
    EXPECT_EQ(App{}.popover_teardown_delay, std::chrono::seconds(60));
    EXPECT_EQ(kIslandInitialWidth, 300);
    EXPECT_EQ(kIslandInitialHeight, 82);
    EXPECT_EQ(kIslandLift, 70);
    EXPECT_EQ(kReservedSpaceTolerance, 0.5);
    EXPECT_EQ(kIslandMinWidth, 120);
    EXPECT_EQ(kIslandMaxWidth, 640);
    EXPECT_EQ(kIslandMinHeight, 82);
    EXPECT_EQ(kIslandMaxHeight, 420);
    EXPECT_EQ(kFloatingWindowLevel, 25);
    EXPECT_EQ(kFloatingCollectionBehavior, 337u);
}

// One row of the centring table; expected is the card's top-left corner in physical pixels.
struct PopoverCase {
    const char* name;
    ShellRect icon;
    double scale;
    PhysicalPoint expected;
};

TEST(WindowGeometry, PopoverIsCentredUnderTheIcon) {
    // Each expected point is the icon's physical centre minus half the scaled card width, and the
    // icon's physical bottom plus the scaled 4 px offset. At scale 2 the logical icon becomes x
    // 2000, width 44, height 48, so x = 2000 + 22 - 320 = 1702 and y = 48 + 8 = 56. In the
    // half-pixel rows, 110.5 - 160 = -49.5 gives -50 and 310.5 - 160 = 150.5 gives 151.
    const PopoverCase cases[] = {
        {"logical icon at scale 2", {{1000, 0, 22, 24}, false}, 2.0, {1702, 56}},
        {"logical icon at scale 1", {{1000, 0, 22, 24}, false}, 1.0, {851, 28}},
        {"physical icon is used unchanged", {{2000, 0, 44, 48}, true}, 2.0, {1702, 56}},
        {"half pixel rounds away from zero", {{100, 10, 21, 20}, true}, 1.0, {-50, 34}},
        {"half pixel rounds up when positive", {{300, 10, 21, 20}, true}, 1.0, {151, 34}},
        {"fractional scale", {{500, 0, 24, 24}, false}, 1.5, {528, 42}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(popover_position(c.icon, c.scale), c.expected) << c.name;
    }
}

// Builds a scale 1 screen whose visible frame is the work area left over by panels or docks.
Screen screen(Rect frame, Rect visible) { return {frame, visible, 1.0}; }

// Screens are given as the shell reports them: points, bottom-left origin. The icon and the answer are
// top-left physical pixels.
TEST(WindowGeometry, PopoverStaysInsideTheWorkAreaOfTheIconsMonitor) {
    // In top-left pixels this work area spans y 30 to 1080, since the visible 1050 start at the
    // bottom.
    const Screen one{{0, 0, 1920, 1080}, {0, 0, 1920, 1050}, 1.0};  // a 30 px panel at the top
    // Visible from y 30 upward, so the bottom 30 are reserved and the work area spans top-left y 0
    // to 1050.
    const Screen bottom_panel{{0, 0, 1920, 1080}, {0, 30, 1920, 1050}, 1.0};
    const Screen left_of_two{{0, 0, 1280, 1024}, {0, 0, 1280, 1024}, 1.0};
    const Screen right_of_two{{1280, 0, 1920, 1080}, {1280, 0, 1920, 1050}, 1.0};
    // Two monitors of different heights: the desktop is 1080 tall, so the left one starts 56 px down.
    const Screen short_left{{0, 0, 1280, 1024}, {0, 0, 1280, 1024}, 1.0};
    // At the right edge, 1896 + 12 - 160 = 1748 would overrun 1920, so x becomes 1920 - 320 =
    // 1600. With the bottom panel, below the icon would start at 1081, past the work area's 1050,
    // so the card goes above: 1053 - 4 - 260 = 789. The bare click would sit at 1066 - 400 = 666,
    // but its bottom at 1066 passes 1050, so it is pulled up to 650. A 1100-tall card exceeds the
    // 1050 work area and is pinned to its top, y 30.
    const struct {
        const char* name;
        ShellRect icon;
        double scale;
        double card_height;
        std::vector<Screen> screens;
        PhysicalPoint expected;
    } cases[] = {
        {"fits: the formula stands", {{1000, 3, 22, 24}, true}, 1.0, 260, {one}, {851, 31}},
        {"icon at the right edge: moved left", {{1896, 3, 24, 24}, true}, 1.0, 260, {one}, {1600, 31}},
        {"icon at the left edge: moved right", {{0, 3, 24, 24}, true}, 1.0, 260, {one}, {0, 31}},
        {"bottom panel: opened above the icon", {{1896, 1053, 24, 24}, true}, 1.0, 260, {bottom_panel}, {1600, 789}},
        {"bottom panel, a bare click point on the panel", {{700, 1070, 0, 0}, true}, 1.0, 400, {bottom_panel}, {540, 650}},
        {"top panel, tall card clamped to the bottom", {{700, 3, 24, 24}, true}, 1.0, 1100, {one}, {552, 30}},
        {"two monitors: kept on the left one", {{1270, 60, 10, 10}, true}, 1.0, 260, {short_left, right_of_two},
         {960, 74}},
        {"two monitors: clamped to the right one's edge", {{3170, 3, 24, 24}, true}, 1.0, 260,
         {left_of_two, right_of_two}, {2880, 31}},
        {"scale 2, logical icon at the right edge", {{950, 0, 10, 12}, false}, 2.0, 260,
         {Screen{{0, 0, 960, 540}, {0, 0, 960, 525}, 2.0}}, {1280, 32}},
        {"no screens: the formula alone", {{1896, 3, 24, 24}, true}, 1.0, 260, {}, {1748, 31}},
    };
    // The short left monitor spans top-left y 56 to 1080, and x is held to 1280 - 320 = 960. At
    // scale 2 the card is 640 wide on a 1920 px screen, so 1590 becomes 1280, and y = 24 + 8 = 32
    // clears the 30 px reserved on top. With no screens nothing clamps, so 1748 stands.
    for (const auto& c : cases) {
        EXPECT_EQ(place_popover(c.icon, c.scale, {320, c.card_height}, c.screens), c.expected) << c.name;
    }
}

// Before any click tells where the tray icon is, the card opens at the corner of the work area where a
// panel's status area lies, inside that work area.
TEST(WindowGeometry, CardWithoutAnIconOpensByThePanelsCorner) {
    const Rect full{0, 0, 1920, 1080};
    const Screen second_plain{{1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}, 1.0};
    const Screen second_top_panel{{1920, 0, 1280, 1024}, {1920, 0, 1280, 994}, 1.0};
    // A 30 px top panel gives y 30 + 4 = 34, and a bottom panel gives 1050 - 4 - 260 = 786. A side
    // panel puts the card at the work area's bottom, 1080 - 4 - 260 = 816, beside that panel: x 48
    // or 1872 - 320 = 1552. The second monitor starts 56 px down, so its panel ends at 86 and y is
    // 90.
    const struct {
        const char* name;
        std::vector<Screen> screens;
        double scale;
        PhysicalPoint expected;
    } cases[] = {
        {"panel at the top: below it at the right", {screen(full, {0, 0, 1920, 1050})}, 1.0, {1600, 34}},
        {"panel at the bottom: above it at the right", {screen(full, {0, 30, 1920, 1050})}, 1.0, {1600, 786}},
        {"panels at the top and the bottom: the top one", {screen(full, {0, 30, 1920, 1020})}, 1.0, {1600, 34}},
        {"panel at the left: its bottom", {screen(full, {48, 0, 1872, 1080})}, 1.0, {48, 816}},
        {"panel at the right: its bottom", {screen(full, {0, 0, 1872, 1080})}, 1.0, {1552, 816}},
        {"no panel: the top right", {screen(full, full)}, 1.0, {1600, 4}},
        {"the panel on the second monitor", {screen(full, full), second_top_panel}, 1.0, {2880, 90}},
        {"the main monitor's panel first", {screen(full, {0, 30, 1920, 1050}), second_top_panel}, 1.0, {1600, 786}},
        {"no panel on two monitors: the main one's top right", {screen(full, full), second_plain}, 1.0, {1600, 4}},
        {"scale 2", {Screen{{0, 0, 960, 540}, {0, 0, 960, 525}, 2.0}}, 2.0, {1280, 38}},
    };
    for (const auto& c : cases) {
        // place_popover takes the corner as its icon rectangle, so the 4 px offset and the
        // clamping apply to it as well.
        auto corner = tray_corner(c.screens);
        ASSERT_TRUE(corner) << c.name;
        EXPECT_EQ(place_popover(*corner, c.scale, {320, 260}, c.screens), c.expected) << c.name;
    }
    // An empty screen list gives no corner, whereas place_popover still answers from the bare
    // formula.
    EXPECT_FALSE(tray_corner({})) << "no screens, no corner";
}

TEST(WindowGeometry, IslandLiftFollowsReservedSpace) {
    const Rect full{0, 0, 1920, 1080};
    const struct {
        const char* name;
        Rect visible;
        double lift;
    } cases[] = {
        {"space reserved at the bottom", {0, 70, 1920, 985}, 0},
        {"nothing reserved", {0, 0, 1920, 1055}, 70},
        {"less than half a point at the bottom", {0, 0.4, 1920, 1055}, 70},
        {"space reserved at the left", {64, 0, 1856, 1055}, 0},
        {"space reserved at the right", {0, 0, 1856, 1055}, 0},
        {"less than half a point at the right", {0, 0, 1919.6, 1055}, 70},
    };
    for (const auto& c : cases) EXPECT_EQ(island_lift(screen(full, c.visible)), c.lift) << c.name;
}

TEST(WindowGeometry, ScreenUnderPointerUsesHalfOpenFrames) {
    const std::vector<Screen> screens = {screen({0, 0, 1920, 1080}, {0, 0, 1920, 1080}),
                                         screen({1920, 0, 1280, 1024}, {1920, 0, 1280, 1024})};
    const struct {
        const char* name;
        platform::Point pointer;
        double expected_x;
    } cases[] = {
        {"inside the first", {100, 100}, 0},
        {"on the first's right edge belongs to the second", {1920, 100}, 1920},
        {"on the top edge of the first falls back to the first", {100, 1080}, 0},
        {"outside every screen falls back to the first", {-5, -5}, 0},
        {"inside the second", {3000, 1000}, 1920},
        {"on the second's top edge", {3000, 1024}, 0},
    };
    // Frames are half-open: x 1920 lies in the second screen, while y 1080 and 1024, each a top
    // edge, lie in none. A pointer on no screen gets the first screen, and only an empty list
    // yields nothing.
    for (const auto& c : cases) {
        auto found = screen_under(screens, c.pointer);
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->frame.x, c.expected_x) << c.name;
    }
    EXPECT_FALSE(screen_under({}, {0, 0}));
}

TEST(WindowGeometry, IslandSitsAtTheBottomCentreOfTheVisibleFrame) {
    // Only the island's size is used, not its x and y. With a dock the bottom is already reserved,
    // so y is the visible bottom 60 and x = 1920 + (1280 - 300) / 2 = 2410. Without one, y is
    // lifted to 0 + 70.
    const Rect island{5, 5, 300, 82};
    auto with_dock = island_frame_on(screen({1920, 0, 1280, 1024}, {1920, 60, 1280, 964}), island);
    EXPECT_EQ(with_dock, (Rect{2410, 60, 300, 82}));
    auto no_dock = island_frame_on(screen({0, 0, 1920, 1080}, {0, 0, 1920, 1055}), island);
    EXPECT_EQ(no_dock, (Rect{810, 70, 300, 82}));
    // An odd leftover width puts the half point away from zero.
    auto odd = island_frame_on(screen({0, 0, 1921, 1080}, {0, 0, 1921, 1055}), island);
    // (1921 - 300) / 2 = 810.5 becomes 811.
    EXPECT_EQ(odd.x, 811);
}

// Width rounds up to an even number so that its half is whole and x stays integral about the
// centre 960: 350.2 becomes 352 and x = 960 - 176 = 784. y is the bottom in bottom-left points and
// stays 70. A change under half a point in both sizes returns nullopt, meaning no resize.
TEST(WindowGeometry, IslandResizeKeepsCentreAndBottom) {
    const Rect current{810, 70, 300, 82};
    const struct {
        const char* name;
        double width, height;
        std::optional<Rect> expected;
    } cases[] = {
        {"odd width grows to the next even one", 301, 82, Rect{809, 70, 302, 82}},
        {"even width kept", 400, 120, Rect{760, 70, 400, 120}},
        {"fraction rounds up to even", 350.2, 90, Rect{784, 70, 352, 90}},
        {"within half a point in both is ignored", 299.6, 82.3, std::nullopt},
        {"height change alone applies", 300, 83, Rect{810, 70, 300, 83}},
        {"narrower keeps the centre", 200, 82, Rect{860, 70, 200, 82}},
    };
    for (const auto& c : cases) EXPECT_EQ(island_resized_frame(current, c.width, c.height), c.expected) << c.name;
}

}  // namespace
}  // namespace zolvik

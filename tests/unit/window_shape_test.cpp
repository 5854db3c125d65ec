/*
 * Checks that shape_rows turns a rounded-rectangle window shape into per-row runs of covered
 * pixels, each a ShapeRow holding a row y and a half-open begin-to-end span. A pixel counts as
 * covered when some run on its row contains its column, so each case lists pixels expected in or
 * out. Further tests check the pill's left-right and top-bottom symmetry, and that a box with no
 * room yields no rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/window_shape.h"

namespace zolvik {
namespace {

using platform::ShapeRow;
using platform::Size;
using platform::WindowShape;

bool covers(const std::vector<ShapeRow>& rows, int x, int y) {
    // end is exclusive, so a run ending at 84 does not cover column 84.
    return std::any_of(rows.begin(), rows.end(), [&](const ShapeRow& r) { return r.y == y && r.begin <= x && x < r.end; });
}

struct Pixel {
    int x, y;
    bool inside;
};

struct ShapeCase {
    const char* name;
    WindowShape shape;
    Size size;
    std::vector<Pixel> pixels;
};

// The island's pill in a 100 x 82 window: 68 x 48 from (16, 16), a capsule whose arcs have radius 24.
const WindowShape kPill{16, 16, 18, 24};

// With margins 2, 3, 4 in a 20 x 10 window, the box covers columns 3 to 16 and rows 2 to 5. A
// radius of 500 in a 40-tall box acts as 20. In the 0.6 box, column 0 (centre 0.5) is out, and
// column 9 (centre 9.5) lies past 9.4 and is out.
TEST(WindowShape, PixelsInsideAndOutsideTheRoundedRectangle) {
    const ShapeCase cases[] = {
        {"pill: margins and the corners of its box are outside, its ends and middle inside",
         kPill,
         {100, 82},
         {{0, 0, false}, {15, 40, false}, {16, 16, false}, {83, 16, false}, {16, 63, false}, {83, 63, false},
          {50, 15, false}, {50, 64, false}, {84, 40, false},
          {16, 40, true}, {83, 40, true}, {16, 39, true}, {50, 16, true}, {50, 63, true}, {34, 17, true}}},
        {"no radius: the whole box, up to its last pixel",
         {2, 3, 4, 0},
         {20, 10},
         {{3, 2, true}, {16, 5, true}, {3, 5, true}, {16, 2, true}, {2, 2, false}, {17, 2, false}, {3, 1, false},
          {3, 6, false}}},
        {"a radius larger than half the box is that half: a capsule still reaches its ends",
         {0, 0, 0, 500},
         {100, 40},
         {{0, 19, true}, {99, 20, true}, {0, 0, false}, {99, 39, false}, {50, 0, true}}},
        {"a fractional box keeps the pixels whose centres lie in it",
         {0.6, 0.6, 0, 0},
         {10, 3},
         {{1, 0, false}, {0, 1, false}, {1, 1, true}, {8, 2, true}, {9, 1, false}}},
    };
    for (const auto& c : cases) {
        auto rows = platform::shape_rows(c.shape, c.size);
        for (const auto& p : c.pixels)
            EXPECT_EQ(covers(rows, p.x, p.y), p.inside) << c.name << ": pixel " << p.x << "," << p.y;
    }
}

TEST(WindowShape, RowsAreSymmetricAndNarrowTowardsTheEnds) {
    auto rows = platform::shape_rows(kPill, {100, 82});
    // There is one row per pixel row of the 48-tall pill, which spans columns 16 to 84, so begin -
    // 16 and 84 - end are its left and right insets. The narrowing check assumes the rows are
    // ordered top down.
    ASSERT_EQ(rows.size(), 48u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const auto& mirror = rows[rows.size() - 1 - i];
        EXPECT_EQ(row.begin - 16, 84 - row.end) << "row " << row.y;
        EXPECT_EQ(row.begin, mirror.begin) << "rows " << row.y << " and " << mirror.y;
        if (i > 0 && i < rows.size() / 2) EXPECT_LE(row.begin, rows[i - 1].begin) << "row " << row.y;
    }
}

TEST(WindowShape, MarginsWiderThanTheWindowLeaveNothing) {
    const struct {
        WindowShape shape;
        Size size;
    } cases[] = {{{16, 16, 18, 24}, {30, 82}}, {{16, 16, 18, 24}, {100, 34}}, {{0, 0, 0, 0}, {0, 0}}};
    // A width of 30 leaves 30 - 32 < 0 columns, and a height of 34 leaves 34 - 16 - 18 = 0 rows.
    for (const auto& c : cases) EXPECT_TRUE(platform::shape_rows(c.shape, c.size).empty()) << c.size.width << "x" << c.size.height;
}

}  // namespace
}  // namespace zolvik

/*
 * Checks that GridEvents::payload sends a luma grid whole only when the page might hold different
 * bytes, and otherwise sends a short "unchanged" event. Each case replays a string of grid names
 * through one GridEvents, parses every event, and checks its timestamp. It keeps in `held` the
 * luma text of the last whole grid, which is what the page would hold. After every pass it checks
 * that `held` matches the grid just given, so a wrong "unchanged" shows up as a page sampling
 * another grid.
 */
#include <gtest/gtest.h>

#include "runtime/json.h"
#include "session/grid_events.h"
#include "session/grid_task.h"

namespace zolvik {
namespace {

std::shared_ptr<const LumaGrid> grid_of(std::uint8_t value) {
    auto grid = std::make_shared<LumaGrid>();
    grid->luma.fill(value);
    // One byte is set one above the fill so the grid is not a single repeated value; the cast
    // keeps the sum in a byte.
    grid->luma[1234] = static_cast<std::uint8_t>(value + 1);
    return grid;
}

TEST(GridEvents, SendsAGridWholeOnlyWhenThePageMayNotHoldIt) {
    // Grids by name: "a" and "b" differ; "a2" is another object with the bytes of "a".
    const auto a = grid_of(10), a2 = grid_of(10), b = grid_of(200);
    const std::map<char, std::shared_ptr<const LumaGrid>> grids{{'a', a}, {'A', a2}, {'b', b}};
    struct Case {
        const char* name;
        int resend_every;
        std::string passes;    // one grid name per pass
        std::string expected;  // W: the whole grid, u: "unchanged"
    };
    // The letter counts of passes and expected must match. With resend_every 3 in "aaaaaaa",
    // passes 0, 3 and 6 go whole. In "aabbbbb" the change at pass 2 goes whole and restarts the
    // count, so pass 5 is the next whole one.
    const Case cases[] = {
        {"the first grid goes whole", 5, "a", "W"},
        {"the same grid again is small", 5, "aaaa", "Wuuu"},
        {"a newer grid with equal bytes is small", 5, "aAaA", "Wuuu"},
        {"changed bytes go whole, also back to an earlier grid", 5, "abba", "WWuW"},
        {"a still screen resends the whole grid every few passes", 3, "aaaaaaa", "WuuWuuW"},
        {"a change restarts the count", 3, "aabbbbb", "WuWuuWu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GridEvents events(c.resend_every);
        std::string held;  // what the page holds: the last whole grid's text
        for (std::size_t i = 0; i < c.passes.size(); ++i) {
            const auto& grid = grids.at(c.passes[i]);
            // Each pass gets its own time, 200 ms apart, and every event must carry it back as
            // atMs.
            const std::string text = events.payload(grid, 200 * i);
            const auto event = Json::parse(text);
            EXPECT_EQ(event["atMs"].get<std::uint64_t>(), 200 * i);
            if (c.expected[i] == 'W') {
                ASSERT_TRUE(event.contains("luma")) << "pass " << i << ": " << text.substr(0, 60);
                EXPECT_FALSE(event.contains("unchanged"));
                // rfind at position 0 is a prefix test: with sorted keys, atMs comes before luma.
                EXPECT_EQ(text.rfind("{\"atMs\":", 0), 0u) << "keys in sorted order";
                held = event["luma"].get<std::string>();
            } else {
                EXPECT_EQ(text, "{\"atMs\":" + std::to_string(200 * i) + ",\"unchanged\":true}") << "pass " << i;
            }
            // Comparison is by bytes, so the other object "A" with the bytes of "a" keeps the held
            // text valid.
            EXPECT_TRUE(held == base64_standard(grid->luma)) << "pass " << i << ": the page would sample another grid";
        }
    }
}

}  // namespace
}  // namespace zolvik

/*
 * Checks how captured frames become pictures and brightness grids: grab_frame_jpeg and
 * encode_frame_jpeg scale and encode a frame to JPEG, luma_grid reduces it to per-cell brightness
 * kept per frame, base64_standard turns that grid into text, and grid_task sends the text to the
 * pages on a period. Frames are solid four-byte-per-pixel fakes from testing::solid_frame placed
 * in a CaptureShared whose frame_count tells readers a new frame has arrived, so every test that
 * swaps latest_frame raises the count afterwards. The JPEGs are decoded back with TurboJPEG to
 * check sizes, subsampling and pixels, and areas listed as the program's own windows are shown to
 * be left out of both outputs.
 */
#include <turbojpeg.h>

#include <chrono>
#include <cstring>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/json.h"
#include "session/frame_upload.h"
#include "session/frames.h"
#include "session/grid_task.h"
#include "support/fake_platform/fake_screen_source.h"
#include "support/run_task.h"
#include "support/test_app.h"

namespace zolvik {
namespace {

using namespace std::chrono_literals;

struct JpegInfo {
    int width = 0;
    int height = 0;
    int subsampling = -1;
};

// Reads only the JPEG header with TurboJPEG: size and chroma subsampling; the colourspace is read
// and dropped.
JpegInfo jpeg_info(const std::vector<std::uint8_t>& jpeg) {
    JpegInfo info;
    tjhandle handle = tjInitDecompress();
    int colourspace = 0;
    tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &info.width, &info.height, &info.subsampling, &colourspace);
    tjDestroy(handle);
    return info;
}

std::vector<std::uint8_t> decode_rgb(const std::vector<std::uint8_t>& jpeg, int width, int height) {
    // Room for tightly packed three-byte RGB rows; the pitch of 0 passed below tells TurboJPEG the
    // rows are width * 3 bytes apart.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    tjhandle handle = tjInitDecompress();
    tjDecompress2(handle, jpeg.data(), jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB, 0);
    tjDestroy(handle);
    return rgb;
}

// Builds a capture holding one frame and raises frame_count once, so code that looks for new
// frames by the count sees it; a null frame leaves the capture empty with the count untouched.
std::shared_ptr<CaptureShared> capture_with(platform::ScreenFramePtr frame) {
    auto capture = new_capture_shared({}, {});
    if (frame) {
        capture->latest_frame = std::move(frame);
        capture->frame_count.fetch_add(1);
    }
    return capture;
}

TEST(FrameJpeg, SizesTheMainAndLivePictures) {
    struct Case {
        int width, height;
        std::uint32_t main_width, main_height;
        int live_width, live_height;
    };
    // Worked cases: 1920 x 1080 is scaled to 1600 wide, and 1080 * 1600 / 1920 = 900; its live
    // copy is limited to 384 on the long side, giving 384 x 216. For 1000 x 800 the live height is
    // 800 * 384 / 1000 = 307.2, kept as 307, and for 300 x 1200 the live width is 300 * 384 / 1200
    // = 96.
    const Case cases[] = {
        {1920, 1080, 1600, 900, 384, 216},
        {1000, 800, 1000, 800, 384, 307},  // the main picture is never enlarged
        {1, 1, 2, 2, 2, 2},                // except to the 2 x 2 minimum
        {300, 1200, 300, 1200, 96, 384},   // the live limit is on the long side
    };
    for (const auto& c : cases) {
        auto capture = capture_with(testing::solid_frame(c.width, c.height, 10, 20, 30));
        auto grabbed = grab_frame_jpeg(*capture, true);
        ASSERT_TRUE(grabbed.has_value()) << c.width << "x" << c.height;
        ASSERT_TRUE(grabbed->main.has_value());
        EXPECT_EQ(grabbed->main->width, c.main_width) << c.width << "x" << c.height;
        EXPECT_EQ(grabbed->main->height, c.main_height) << c.width << "x" << c.height;
        const auto main = jpeg_info(grabbed->main->jpeg);
        EXPECT_EQ(main.width, static_cast<int>(c.main_width));
        EXPECT_EQ(main.height, static_cast<int>(c.main_height));
        // The main picture uses 4:2:0 chroma subsampling.
        EXPECT_EQ(main.subsampling, TJSAMP_420);
        ASSERT_TRUE(grabbed->live.has_value());
        const auto live = jpeg_info(*grabbed->live);
        EXPECT_EQ(live.width, c.live_width) << c.width << "x" << c.height;
        EXPECT_EQ(live.height, c.live_height) << c.width << "x" << c.height;
    }
}

TEST(FrameJpeg, WritesAJfifHeaderWithASquarePixelDensityAndNoUnit) {
    auto capture = capture_with(testing::solid_frame(64, 48, 0, 0, 0));
    // With live set to false only the main picture is made. The offsets below follow the JFIF
    // layout: bytes 4 and 5 hold the APP0 length, 11 and 12 the version, 13 the unit and 14 to 17
    // the two densities.
    auto grabbed = grab_frame_jpeg(*capture, false);
    ASSERT_TRUE(grabbed && grabbed->main);
    EXPECT_FALSE(grabbed->live.has_value()) << "no live picture unless asked";
    const auto& jpeg = grabbed->main->jpeg;
    ASSERT_GT(jpeg.size(), 20u);
    // SOI, then APP0 "JFIF\0", version, unit, x density, y density.
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[2], 0xFF);
    EXPECT_EQ(jpeg[3], 0xE0);
    EXPECT_EQ(std::memcmp(jpeg.data() + 6, "JFIF\0", 5), 0);
    EXPECT_EQ(jpeg[13], 0) << "no density unit";
    EXPECT_EQ((jpeg[14] << 8) | jpeg[15], 1);
    EXPECT_EQ((jpeg[16] << 8) | jpeg[17], 1);
}

TEST(FrameJpeg, AveragesEveryPixelOfEachBox) {
    // Single-pixel black and white stripes: a box of two columns is mid grey; sampling one pixel of each
    // box would give black or white.
    auto frame = testing::solid_frame(64, 32, 0, 0, 0);
    auto* pixels = const_cast<std::uint8_t*>(frame->pixels);
    for (int y = 0; y < 32; ++y) {
        for (int x = 1; x < 64; x += 2) std::memset(pixels + y * frame->stride + x * 4, 255, 3);
    }
    // A width limit of 32 halves the 64-wide frame and the height follows to 16, keeping the
    // shape, so each output pixel comes from a 2 x 2 box holding one black and one white column;
    // near 127 allows 3 levels of JPEG error.
    auto encoded = encode_frame_jpeg(frame_view(*frame), 32, kNoLimit);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(encoded->width, 32u);
    EXPECT_EQ(encoded->height, 16u);
    const auto rgb = decode_rgb(encoded->jpeg, 32, 16);
    for (std::size_t i = 0; i < rgb.size(); ++i) EXPECT_NEAR(rgb[i], 127, 3) << i;
}

TEST(FrameJpeg, NothingWithoutAUsableFrame) {
    // A capture with no frame, a frame zero pixels wide and an empty view each give no picture.
    EXPECT_FALSE(grab_frame_jpeg(*capture_with(nullptr), true).has_value());
    auto empty = testing::solid_frame(0, 10, 1, 1, 1);
    EXPECT_FALSE(grab_frame_jpeg(*capture_with(empty), true).has_value());
    EXPECT_FALSE(encode_frame_jpeg(FrameView{}, kNoLimit, kNoLimit).has_value());
}

TEST(LumaGrid, ComputesBrightnessPerCell) {
    struct Case {
        std::uint8_t blue, green, red;
        std::uint8_t luma;
    };
    // Colours are given blue, green, red. The expected values match integer weights of 77, 150 and
    // 29 out of 256 for red, green and blue, truncated: pure red gives 255 * 77 / 256 = 76.7, kept
    // as 76, and grey 128 stays 128 because the weights add up to 256.
    const Case cases[] = {{128, 128, 128, 128}, {255, 255, 255, 255}, {0, 0, 0, 0}, {0, 0, 255, 76}, {0, 255, 0, 149},
                          {255, 0, 0, 28}};
    for (const auto& c : cases) {
        // 320 x 200 pixels give 2 x 2 cells, so each cell of a solid frame has the same
        // brightness.
        auto capture = capture_with(testing::solid_frame(320, 200, c.blue, c.green, c.red));
        auto grid = luma_grid(*capture);
        ASSERT_NE(grid, nullptr);
        for (std::size_t i = 0; i < grid->luma.size(); ++i) {
            ASSERT_EQ(grid->luma[i], c.luma) << "cell " << i << " of " << int(c.red) << "," << int(c.green) << ","
                                              << int(c.blue);
        }
    }
}

TEST(LumaGrid, SamplesEverySecondPixelFrom1280PixelsWide) {
    // Even columns black, odd columns white: every second column is all the step-2 grid sees.
    for (const auto& [width, half_sampled] : std::vector<std::pair<int, bool>>{{1280, true}, {1279, false}}) {
        auto frame = testing::solid_frame(width, 200, 0, 0, 0);
        auto* pixels = const_cast<std::uint8_t*>(frame->pixels);
        for (int y = 0; y < 200; ++y) {
            for (int x = 1; x < width; x += 2) std::memset(pixels + y * frame->stride + x * 4, 255, 3);
        }
        auto grid = luma_grid(*capture_with(frame));
        ASSERT_NE(grid, nullptr);
        for (std::size_t i = 0; i < grid->luma.size(); ++i) {
            if (half_sampled) {
                ASSERT_EQ(grid->luma[i], 0) << width << " wide, cell " << i;
            } else {
                ASSERT_GT(grid->luma[i], 90) << width << " wide, cell " << i;
                ASSERT_LT(grid->luma[i], 170) << width << " wide, cell " << i;
            }
        }
    }
}

// Grids are kept per frame: until frame_count moves the same shared grid comes back, and a new
// frame gets a new grid rather than overwriting the old one.
TEST(LumaGrid, HandsOutTheSameGridUntilANewFrameArrives) {
    auto capture = capture_with(testing::solid_frame(160, 100, 0, 0, 0));
    auto first = luma_grid(*capture);
    EXPECT_EQ(luma_grid(*capture), first);
    {
        std::lock_guard lock(capture->latest_frame_mutex);
        capture->latest_frame = testing::solid_frame(160, 100, 255, 255, 255);
    }
    // The count is raised only after the new frame is in place under latest_frame_mutex.
    capture->frame_count.fetch_add(1);
    auto second = luma_grid(*capture);
    ASSERT_NE(second, first);
    EXPECT_EQ(second->luma[0], 255);
    EXPECT_EQ(first->luma[0], 0) << "a grid already handed out never changes";
    EXPECT_EQ(luma_grid(*capture_with(nullptr)), nullptr);
}

// Paints `area` of a frame white, as the island drawn into a root-window grab, and marks it as the
// program's own window.
void draw_own_window(const platform::ScreenFramePtr& frame, platform::PixelArea area) {
    // Frame pixels are exposed as const, so the cast is needed to paint them; four bytes per
    // pixel, with rows stride bytes apart.
    auto* pixels = const_cast<std::uint8_t*>(frame->pixels);
    for (int y = area.y; y < area.y + area.height; ++y)
        std::memset(pixels + y * frame->stride + area.x * 4, 255, std::size_t(area.width) * 4);
    // Recording the area in own_windows is what marks it to be left out; the white paint shows
    // whether the encoder or the grid reads it anyway.
    const_cast<platform::ScreenFrame&>(*frame).own_windows.push_back(area);
}

TEST(FrameJpeg, LeavesTheProgramsOwnWindowsOut) {
    struct Case {
        const char* name;
        platform::PixelArea window;
        std::uint64_t width_limit;
        int black_until;  // output columns before this are black, the rest the grey of the screen
    };
    // The painted window is white, yet its area comes out black: left-out pixels add nothing, and
    // a box with no pixel left is black. Halving to 32 columns puts the 32-wide window into the
    // first 16 output columns.
    const Case cases[] = {
        {"full size", {0, 0, 32, 32}, kNoLimit, 32},
        {"halved", {0, 0, 32, 32}, 32, 16},
        // Output column 16 averages source columns 32 (the window's) and 33 (the screen's): only the screen counts.
        {"halved, a box half covered", {0, 0, 33, 32}, 32, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = testing::solid_frame(64, 32, 100, 100, 100);
        draw_own_window(frame, c.window);
        auto encoded = encode_frame_jpeg(frame_view(*frame), c.width_limit, kNoLimit);
        ASSERT_TRUE(encoded.has_value());
        const auto rgb = decode_rgb(encoded->jpeg, int(encoded->width), int(encoded->height));
        for (std::uint32_t y = 0; y < encoded->height; ++y) {
            for (std::uint32_t x = 0; x < encoded->width; ++x) {
                // JPEG blurs the edge between black and grey by a few levels.
                if (x + 1 == std::uint32_t(c.black_until) || x == std::uint32_t(c.black_until)) continue;
                // Six levels of tolerance cover JPEG rounding away from the edge.
                const int expected = int(x) < c.black_until ? 0 : 100;
                ASSERT_NEAR(rgb[(y * encoded->width + x) * 3], expected, 6) << x << "," << y;
            }
        }
    }
}

TEST(LumaGrid, LeavesTheProgramsOwnWindowsOut) {
    // 320 x 200 pixels: each cell is 2 x 2. The window covers cells 20..39 across and 10..19 down fully,
    // and column 40 by half (pixel 80 of 80 and 81).
    const platform::PixelArea window{40, 20, 41, 20};
    struct Case {
        const char* name;
        bool seen_before;    // a grid of the screen without the window was made first
        int covered_cell;    // what a wholly covered cell shows
    };
    // With no earlier grid, a wholly covered cell has nothing to show and reads 0; after a grid of
    // the plain screen it keeps that grid's 100. The half-covered column 40 reads 100 in both
    // cases, since only its uncovered pixel counts.
    const Case cases[] = {{"first grid", false, 0}, {"after a grid of the screen", true, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto capture = capture_with(testing::solid_frame(320, 200, 100, 100, 100));
        if (c.seen_before) ASSERT_NE(luma_grid(*capture), nullptr);
        auto frame = testing::solid_frame(320, 200, 100, 100, 100);
        draw_own_window(frame, window);
        {
            std::lock_guard lock(capture->latest_frame_mutex);
            capture->latest_frame = frame;
        }
        capture->frame_count.fetch_add(1);
        auto grid = luma_grid(*capture);
        ASSERT_NE(grid, nullptr);
        for (int r = 0; r < kGridRows; ++r) {
            for (int col = 0; col < kGridColumns; ++col) {
                const bool covered = col >= 20 && col < 40 && r >= 10 && r < 20;
                ASSERT_EQ(grid->luma[std::size_t(r * kGridColumns + col)], covered ? c.covered_cell : 100)
                    << "cell " << col << "," << r;
            }
        }
    }
}

TEST(GridText, IsStandardBase64WithFill) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(base64_standard({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}), text);
    }
    // An empty grid's 160 x 100 = 16000 bytes encode to 4 * ceil(16000 / 3) = 21336 characters.
    EXPECT_EQ(base64_standard(LumaGrid{}.luma).size(), 21336u);
}

TEST(GridTask, SendsTheGridEveryPeriodAndReusesTheTextOfAStillScreen) {
    testing::TestApp test_app;
    auto capture = capture_with(testing::solid_frame(320, 200, 128, 128, 128));
    std::atomic<bool> stopping{false};
    std::atomic<int> encodings{0};
    // The task stops once stopping is set and runs a pass every 20 ms; the encode hook counts how
    // many times the grid text is built.
    GridSource source{capture, std::chrono::steady_clock::now(), [&] { return stopping.load(); }, 20ms};
    source.encode = [&](std::span<const std::uint8_t> bytes) {
        ++encodings;
        return base64_standard(bytes);
    };
    std::promise<void> ended;
    // The completion handler fulfils ended whether the task finishes or throws, so the wait below
    // also catches an early end.
    asio::co_spawn(runtime::task_pool(), grid_task(test_app.app, source), [&](std::exception_ptr) { ended.set_value(); });

    auto grids = [&] {
        std::vector<Json> found;
        for (const auto& event : test_app.shell.events_snapshot()) {
            if (event.event == "zolvik://grid") found.push_back(Json::parse(event.payload));
        }
        return found;
    };
    // Three grids show that several passes ran over the still screen.
    ASSERT_TRUE(testing::eventually([&] { return grids().size() >= 3; }));
    // Still: every pass sends the text made on the first.
    EXPECT_EQ(encodings.load(), 1);

    const auto still_events = grids().size();
    {
        std::lock_guard lock(capture->latest_frame_mutex);
        capture->latest_frame = testing::solid_frame(320, 200, 255, 255, 255);
    }
    capture->frame_count.fetch_add(1);
    ASSERT_TRUE(testing::eventually([&] { return grids().size() >= still_events + 3; }));
    stopping = true;
    ASSERT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
    // The new frame is encoded once too, however many passes send it.
    EXPECT_EQ(encodings.load(), 2);

    const auto events = grids();
    EXPECT_EQ(test_app.shell.events_snapshot().front().target, "*");
    const std::string grey = base64_standard(std::vector<std::uint8_t>(kGridColumns * kGridRows, 128));
    const std::string white = base64_standard(std::vector<std::uint8_t>(kGridColumns * kGridRows, 255));
    std::size_t grey_events = 0;
    while (grey_events < events.size() && events[grey_events]["luma"] == grey) ++grey_events;
    EXPECT_GE(grey_events, still_events);
    for (std::size_t i = grey_events; i < events.size(); ++i) EXPECT_TRUE(events[i]["luma"] == white) << "pass " << i;
    for (std::size_t i = 1; i < events.size(); ++i) {
        // atMs must strictly grow from pass to pass.
        EXPECT_GT(events[i]["atMs"].get<std::uint64_t>(), events[i - 1]["atMs"].get<std::uint64_t>());
    }
    EXPECT_EQ(events[0]["luma"].get<std::string>().size(), 21336u);
    // Keys are written in sorted order, so atMs comes before luma.
    EXPECT_EQ(events[0].dump().rfind("{\"atMs\":", 0), 0u) << "keys in sorted order";
}

TEST(GridTask, SendsNothingBeforeTheFirstFrame) {
    testing::TestApp test_app;
    auto capture = capture_with(nullptr);
    int passes = 0;
    // The stop check turns true on its fifth call; without a frame, none of the passes emits
    // anything.
    GridSource source{capture, std::chrono::steady_clock::now(), [&] { return ++passes > 4; }, 5ms};
    testing::run_task(grid_task(test_app.app, source));
    EXPECT_EQ(passes, 5);
    EXPECT_TRUE(test_app.shell.events_snapshot().empty());
}

TEST(CaptureFrameReason, OnlyTheThreeReasonsAreActedOn) {
    // Only exact, case-sensitive matches of the three names count; another case, a hyphen for the
    // underscore, a trailing space or an empty text are ignored.
    const std::vector<std::pair<std::string, bool>> cases{{"baseline", true},    {"post_change", true}, {"deixis", true},
                                                          {"Baseline", false},   {"BASELINE", false},   {"", false},
                                                          {"post-change", false}, {"deixis ", false},   {"other", false}};
    for (const auto& [reason, acted] : cases) EXPECT_EQ(frame_reason_acted_on(reason), acted) << reason;
}

}  // namespace
}  // namespace zolvik

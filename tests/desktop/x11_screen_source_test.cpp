/*
 * Exercises the X11 screen source against a private Xvfb display, started at 640x480 in SetUp with
 * a fresh X11ScreenSource bound to it. Tests change the screen with xrandr, xdotool, the screen
 * painter or extra windows, then check what the source reports. Received gathers the frames and
 * stop messages that a capture stream delivers on its own thread, and lets a test block on a
 * condition with a time limit. start_stream always captures the first listed monitor. stop waits
 * until the grab thread's completion has run, so each test ends with no thread still delivering.
 */
#include "linux/x11_screen_source.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "support/screen_painter.h"
#include "support/xvfb.h"

namespace zolvik::platform::linux_x11 {
namespace {

using namespace std::chrono_literals;

// Frames and stops as a stream reports them, for a test to wait on.
struct Received {
    // Guards frames, stops and count. The callbacks run on the stream's thread while the test
    // reads, so tests take this lock before touching frames directly.
    std::mutex mutex;
    std::condition_variable changed;
    // Holds at most the three latest frames. count keeps the total ever delivered, so rate checks
    // use count rather than frames.size().
    std::vector<ScreenFramePtr> frames;
    std::vector<std::string> stops;

    // Both handlers capture this, so the Received must outlive the stream. Each test declares it
    // before the stream so that it is destroyed after it.
    StreamCallbacks callbacks() {
        return {[this](ScreenFramePtr frame) {
                    std::lock_guard lock(mutex);
                    // Keep only a few: holding every frame would starve the stream's buffers.
                    if (frames.size() >= 3) frames.erase(frames.begin());
                    frames.push_back(std::move(frame));
                    ++count;
                    // Wakes any wait_for so its predicate is checked again after every frame or
                    // stop.
                    changed.notify_all();
                },
                [this](std::string text) {
                    std::lock_guard lock(mutex);
                    stops.push_back(std::move(text));
                    changed.notify_all();
                }};
    }
    // Reads count under the lock. Old frames are dropped, so this is the only figure that grows
    // with every delivery.
    int frames_so_far() {
        std::lock_guard lock(mutex);
        return count;
    }
    template <class Predicate>
    bool wait_for(std::chrono::milliseconds limit, Predicate predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return predicate(*this); });
    }
    int count = 0;
};

class X11ScreenSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body, so the tests can assume a running display.
        auto server = test::Xvfb::start(640, 480);
        ASSERT_TRUE(server.ok()) << server.error();
        xvfb = std::move(*server);
        source = std::make_unique<X11ScreenSource>(xvfb->display());
    }

    std::vector<Monitor> monitors() {
        // Turns the callback-based shareable_content into a blocking call: get() waits until the
        // callback has set the promise.
        std::promise<Result<ShareableContent>> answer;
        source->shareable_content([&](Result<ShareableContent> content) { answer.set_value(std::move(content)); });
        auto content = answer.get_future().get();
        EXPECT_TRUE(content.ok()) << content.error();
        // On an error this returns an empty list, so callers' size checks fail instead of indexing
        // into nothing.
        return content.ok() ? content->monitors : std::vector<Monitor>{};
    }

    // Uses EXPECT rather than ASSERT because this function returns a value. A null result lets the
    // caller's ASSERT_TRUE(stream) end the test.
    std::unique_ptr<CaptureStream> start_stream(Received& received, int width, int height) {
        const auto list = monitors();
        EXPECT_FALSE(list.empty());
        if (list.empty()) return nullptr;
        StreamConfiguration configuration;
        configuration.monitor_id = list[0].id;
        configuration.width = width;
        configuration.height = height;
        auto stream = source->make_stream(configuration, received.callbacks());
        EXPECT_TRUE(stream.ok()) << stream.error();
        if (!stream.ok()) return nullptr;
        bool started = false;
        (*stream)->start([&](Result<void> outcome) { started = outcome.ok(); });
        EXPECT_TRUE(started);
        return std::move(*stream);
    }

    // The completion runs once the grab thread has ended, on that thread.
    static void stop(CaptureStream& stream) {
        // The promise is shared with the completion, so it stays alive even if the completion runs
        // after the two-second wait has given up.
        auto done = std::make_shared<std::promise<void>>();
        auto ended = done->get_future();
        stream.stop([done] { done->set_value(); });
        EXPECT_EQ(ended.wait_for(2s), std::future_status::ready);
    }

    // Members are destroyed in reverse order, so source goes before the display server it is bound
    // to.
    std::unique_ptr<test::Xvfb> xvfb;
    std::unique_ptr<X11ScreenSource> source;
};

// With no monitors defined, the whole 640x480 screen is the one monitor. After two logical
// monitors split it, only the two halves are listed, in left-to-right order.
TEST_F(X11ScreenSourceTest, ListsTheScreenAndSplitMonitorsButNotTheOutputBehindThem) {
    auto list = monitors();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].frame, (Rect{0, 0, 640, 480}));

    // The last argument "none" gives the logical monitor no output. The geometry puts LEFT at x 0
    // and RIGHT at x 320, each 320 pixels wide.
    ASSERT_EQ(test::run_with_display(xvfb->display(), "xrandr --setmonitor LEFT 320/85x480/127+0+0 none"), 0);
    ASSERT_EQ(test::run_with_display(xvfb->display(), "xrandr --setmonitor RIGHT 320/85x480/127+320+0 none"), 0);
    list = monitors();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "LEFT");
    EXPECT_EQ(list[0].frame, (Rect{0, 0, 320, 480}));
    EXPECT_EQ(list[1].name, "RIGHT");
    EXPECT_EQ(list[1].frame, (Rect{320, 0, 320, 480}));
}

TEST_F(X11ScreenSourceTest, ReportsThePointer) {
    ASSERT_EQ(test::run_with_display(xvfb->display(), "xdotool mousemove 123 45"), 0);
    // Reads back the position xdotool just set, in screen pixels.
    const auto pointer = source->pointer_location();
    ASSERT_TRUE(pointer.has_value());
    EXPECT_EQ(pointer->x, 123);
    EXPECT_EQ(pointer->y, 45);
}

TEST_F(X11ScreenSourceTest, DeliversScaledFramesOfTheScreenAtMostThirtyASecond) {
    ASSERT_TRUE(test::ScreenPainter::fill(xvfb->display(), 0x204080).ok());
    // Parks the pointer in the bottom-right corner so the cursor is far from the sampled pixel. In
    // a half-size frame, pixel 100,100 comes from about 200,200 on screen.
    ASSERT_EQ(test::run_with_display(xvfb->display(), "xdotool mousemove 630 470"), 0);
    Received received;
    auto stream = start_stream(received, 320, 240);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(received.wait_for(2s, [](Received& r) { return !r.frames.empty(); }));
    {
        std::lock_guard lock(received.mutex);
        const auto& frame = *received.frames.front();
        EXPECT_EQ(frame.width, 320);
        EXPECT_EQ(frame.height, 240);
        // Away from the cursor the picture is the filled colour, as B, G, R bytes.
        const std::uint8_t* pixel = frame.pixels + 100 * frame.stride + 100 * 4;
        // 0x204080 splits into red 0x20, green 0x40 and blue 0x80, so in B, G, R order byte 0
        // holds 0x80.
        EXPECT_EQ(pixel[0], 0x80);
        EXPECT_EQ(pixel[1], 0x40);
        EXPECT_EQ(pixel[2], 0x20);
    }

    // A screen redrawn 60 times a second gives at most 30 frames a second.
    auto painter = test::ScreenPainter::start(xvfb->display(), test::ScreenPainter::Mode::WholeScreen, 60);
    ASSERT_TRUE(painter.ok()) << painter.error();
    // Lets the painter get going before counting starts.
    std::this_thread::sleep_for(300ms);
    const int before = received.frames_so_far();
    const auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1500ms);
    const int during = received.frames_so_far() - before;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    (*painter)->stop();
    // Over 1.5 s the cap allows 30*1.5 + 1 = 46 frames. The +1 allows for a frame that lands on
    // the edge of the window.
    EXPECT_LE(during, static_cast<int>(30 * seconds) + 1);
    // Over 1.5 s the floor is 8*1.5 = 12 frames.
    EXPECT_GE(during, static_cast<int>(8 * seconds)) << "a busy screen should give frames steadily";

    // A still screen gives (almost) nothing.
    std::this_thread::sleep_for(200ms);
    const int settled = received.frames_so_far();
    std::this_thread::sleep_for(1000ms);
    EXPECT_LE(received.frames_so_far() - settled, 1);

    // Moving the pointer over the monitor is a change.
    ASSERT_EQ(test::run_with_display(xvfb->display(), "xdotool mousemove 200 200"), 0);
    // Any frame after settled counts. The pointer moves from 630,470 to 200,200, which lies on the
    // monitor.
    EXPECT_TRUE(received.wait_for(2s, [&](Received& r) { return r.count > settled; }));
    stop(*stream);
    const int after_stop = received.frames_so_far();
    std::this_thread::sleep_for(200ms);
    // Once stop's completion has run, no frame may arrive.
    EXPECT_EQ(received.frames_so_far(), after_stop);
}

TEST_F(X11ScreenSourceTest, CompositesTheCursorIntoFrames) {
    // The screen is black, so any nonzero green byte near the pointer must come from the cursor
    // image.
    ASSERT_TRUE(test::ScreenPainter::fill(xvfb->display(), 0x000000).ok());
    ASSERT_EQ(test::run_with_display(xvfb->display(), "xdotool mousemove 300 200"), 0);
    Received received;
    // Full size, so frame pixels map one-to-one onto screen pixels.
    auto stream = start_stream(received, 640, 480);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(received.wait_for(2s, [](Received& r) { return !r.frames.empty(); }));
    std::lock_guard lock(received.mutex);
    // The latest frame is the one most likely to include the cursor at its new place.
    const auto& frame = *received.frames.back();
    // Somewhere within 20 pixels of the pointer the black screen shows the cursor.
    int lit = 0;
    // Scans the 40x40 square from 280,180 to 319,219 around the pointer at 300,200. Byte +1 of
    // each pixel is green in B, G, R, A order.
    for (int y = 180; y < 220; ++y) {
        for (int x = 280; x < 320; ++x) lit += frame.pixels[y * frame.stride + x * 4 + 1] > 0 ? 1 : 0;
    }
    EXPECT_GT(lit, 10);
    // Far from it the screen stays black.
    EXPECT_EQ(frame.pixels[20 * frame.stride + 20 * 4 + 1], 0);
    stop(*stream);
}

TEST_F(X11ScreenSourceTest, ALostDisplayStopsTheStream) {
    Received received;
    auto stream = start_stream(received, 640, 480);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(received.wait_for(2s, [](Received& r) { return !r.frames.empty(); }));
    // Ending the server must make the stream report a stop on its own, with some text.
    xvfb->kill();
    ASSERT_TRUE(received.wait_for(3s, [](Received& r) { return !r.stops.empty(); }));
    EXPECT_FALSE(received.stops.front().empty());
    stop(*stream);
    // Calling stop after the stream has already stopped adds no second stop message.
    EXPECT_EQ(received.stops.size(), 1u);
}

// Both stop and destroying the stream must return within a second while the server is frozen. The
// grab thread ends only after the thaw, and then without a stop message or any further frame.
TEST_F(X11ScreenSourceTest, StopAndDropDoNotWaitForAFrozenServerAndTheGrabEndsOnceItAnswers) {
    Received received;
    auto stream = start_stream(received, 320, 240);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(received.wait_for(2s, [](Received& r) { return !r.frames.empty(); }));
    // Frozen until thaw() on the next steps, so the grab thread is stuck waiting for the server.
    test::FrozenXvfb frozen(*xvfb);
    std::this_thread::sleep_for(200ms);
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    const auto began = std::chrono::steady_clock::now();
    stream->stop([done] { done->set_value(); });
    // Drops the stream while its grab thread is still running. The completion must still fire
    // later, which is why its promise is shared rather than on this stack.
    stream.reset();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, 1s) << "stopping waited for the frozen server";
    // A zero wait only checks the state: the completion must not have run while the server is
    // still frozen.
    EXPECT_EQ(ended.wait_for(0ms), std::future_status::timeout) << "the grab thread cannot have ended yet";
    frozen.thaw();
    EXPECT_EQ(ended.wait_for(3s), std::future_status::ready);
    const int after_end = received.frames_so_far();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(received.frames_so_far(), after_end);
    EXPECT_TRUE(received.stops.empty());
}

TEST_F(X11ScreenSourceTest, RefusesAMonitorThatIsGone) {
    StreamConfiguration configuration;
    // make_stream must check the id against the display's monitors and refuse, instead of
    // returning a stream that would fail later.
    configuration.monitor_id = 0xdeadbeef;
    configuration.width = 64;
    configuration.height = 64;
    Received received;
    auto stream = source->make_stream(configuration, received.callbacks());
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error(), "The display is no longer connected.");
}

// A top-level window on the test's display named as some process's (its _NET_WM_PID), painted on demand
// with a new colour, as a window of that process would redraw its content.
class ProcessWindow {
public:
    // Opens its own connection to the display, so this window is made by a separate X client, as
    // another program's window would be.
    ProcessWindow(const std::string& display_name, unsigned long pid, int x, int y, int width, int height)
        : display_(XOpenDisplay(display_name.c_str())) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;  // placed exactly where asked, with or without a window manager
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, unsigned(width), unsigned(height), 0,
                                CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
        const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
        // Format 32 with one item: Xlib takes 32-bit property data as an array of long, hence the
        // address of an unsigned long.
        XChangeProperty(display_, window_, pid_atom, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XMapWindow(display_, window_);
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        // Waits until the server has made, named and mapped the window, so a capture started next
        // sees it.
        XSync(display_, False);
    }
    ~ProcessWindow() {
        XFreeGC(display_, gc_);
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    void paint(unsigned long rgb) {
        XSetForeground(display_, gc_, rgb);
        // The 4096x4096 rectangle is clipped to the window, so it covers a window of any size.
        XFillRectangle(display_, window_, gc_, 0, 0, 4096, 4096);
        // Waits until the server has drawn the fill, so any frame it causes can follow.
        XSync(display_, False);
    }
    void hide() {
        XUnmapWindow(display_, window_);
        XSync(display_, False);
    }

private:
    Display* display_;
    Window window_ = 0;
    GC gc_ = nullptr;
};

// A window tagged with this process's pid may redraw without causing frames, and is listed in
// own_windows. A window tagged with any other pid is ordinary screen content that wakes frames.
TEST_F(X11ScreenSourceTest, DrawingInThisProcesssWindowsWakesNoFrameAndFramesSayWhereTheyAre) {
    struct Case {
        const char* name;
        unsigned long pid;
        bool wakes;
    };
    const Case cases[] = {
        {"this process's window", static_cast<unsigned long>(getpid()), false},
        {"another process's window", static_cast<unsigned long>(getpid()) + 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a filled screen and a parked pointer, so the first case's window
        // and cursor don't show in the second.
        ASSERT_TRUE(test::ScreenPainter::fill(xvfb->display(), 0x204080).ok());
        ASSERT_EQ(test::run_with_display(xvfb->display(), "xdotool mousemove 630 470"), 0);
        ProcessWindow window(xvfb->display(), c.pid, 100, 60, 200, 80);
        // Painted before the stream starts, so the first frame already includes the window.
        window.paint(0xffffff);
        Received received;
        // Half size: the window's place is given in the frame's own pixels.
        auto stream = start_stream(received, 320, 240);
        ASSERT_TRUE(stream);
        ASSERT_TRUE(received.wait_for(2s, [](Received& r) { return !r.frames.empty(); }));
        {
            std::lock_guard lock(received.mutex);
            const auto& own = received.frames.back()->own_windows;
            if (c.wakes) {
                EXPECT_TRUE(own.empty());
            } else {
                ASSERT_EQ(own.size(), 1u);
                // The window at 100,60 sized 200x80 on screen becomes 50,30 sized 100x40 in the
                // half-size frame: every value is halved.
                EXPECT_EQ(own.front(), (PixelArea{50, 30, 100, 40}));
            }
        }
        std::this_thread::sleep_for(200ms);
        const int settled = received.frames_so_far();
        // Alternates two colours, so each paint really changes the pixels: 20 paints 30 ms apart,
        // about 600 ms of drawing.
        for (int i = 0; i < 20; ++i) {
            window.paint(i % 2 ? 0x30a060 : 0xe0c040);
            std::this_thread::sleep_for(30ms);
        }
        std::this_thread::sleep_for(200ms);
        const int woken = received.frames_so_far() - settled;
        if (c.wakes) {
            // At least 5 frames over about 600 ms shows that another process's redraws wake the
            // stream.
            EXPECT_GE(woken, 5);
        } else {
            EXPECT_EQ(woken, 0);
            // Going away uncovers the screen below: that is a change, and the window is no longer there.
            window.hide();
            ASSERT_TRUE(received.wait_for(2s, [&](Received& r) { return r.count > settled; }));
            std::lock_guard lock(received.mutex);
            EXPECT_TRUE(received.frames.back()->own_windows.empty());
        }
        stop(*stream);
    }
}

}  // namespace
}  // namespace zolvik::platform::linux_x11

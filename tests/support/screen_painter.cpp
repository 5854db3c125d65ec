/*
 * Draws on an X display's root window for capture tests. The fill overloads each open their own
 * connection, draw, wait for the server and close again. start opens a connection that a
 * background thread owns for its whole life: the thread draws at a fixed rate until stop sets the
 * stopping flag, counts each finished picture in drawn_, and frees its X and shared-memory
 * resources before stop's join returns.
 */
#include "support/screen_painter.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include "support/test_pattern.h"

namespace zolvik::test {

// Passing -1 for both sizes makes the other overload cover everything from (0,0) to the screen's
// far corner.
Result<void> ScreenPainter::fill(const std::string& display_name, unsigned long rgb) {
    return fill(display_name, rgb, 0, 0, -1, -1);
}

Result<void> ScreenPainter::fill(const std::string& display_name, unsigned long rgb, int x, int y, int width,
                                 int height) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return make_error("cannot open " + display_name);
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    GC gc = XCreateGC(display, root, 0, nullptr);
    XSetForeground(display, gc, rgb);
    // A negative size reaches the screen's edge.
    XFillRectangle(display, root, gc, x, y,
                   static_cast<unsigned>(width < 0 ? DisplayWidth(display, screen) - x : width),
                   static_cast<unsigned>(height < 0 ? DisplayHeight(display, screen) - y : height));
    // XSync waits until the server has carried out the fill, so a capture started after this
    // returns sees the new colour.
    XSync(display, False);
    XFreeGC(display, gc);
    XCloseDisplay(display);
    return ok();
}

Result<std::unique_ptr<ScreenPainter>> ScreenPainter::start(const std::string& display_name, Mode mode,
                                                            int frames_per_second) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return make_error("cannot open " + display_name);
    std::unique_ptr<ScreenPainter> painter(new ScreenPainter());
    // The thread keeps a raw pointer to the painter; the pointer stays valid because the
    // destructor joins the thread before the object goes away.
    painter->thread_ = std::thread([self = painter.get(), display, mode, frames_per_second] {
        const int screen = DefaultScreen(display);
        const Window root = RootWindow(display, screen);
        const int width = DisplayWidth(display, screen);
        const int height = DisplayHeight(display, screen);
        GC gc = XCreateGC(display, root, 0, nullptr);
        TestPattern pattern(width, height);
        XShmSegmentInfo segment{};
        XImage* image = nullptr;
        if (mode == Mode::WholeScreen) {
            image = XShmCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, nullptr, &segment,
                                    static_cast<unsigned>(width), static_cast<unsigned>(height));
            segment.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
            segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
            // Marking the segment for removal right after creating it means the kernel frees it
            // once this process and the X server have both detached.
            shmctl(segment.shmid, IPC_RMID, nullptr);
            XShmAttach(display, &segment);
        }
        const auto interval = std::chrono::microseconds(1'000'000 / frames_per_second);
        // Deadlines advance in fixed steps from one start time, so a slow frame shortens the next
        // sleep rather than delaying every later frame; at 30 frames per second each step is 33333
        // µs.
        auto next = std::chrono::steady_clock::now();
        for (int index = 0; !self->stopping_.load(); ++index) {
            if (mode == Mode::WholeScreen) {
                pattern.draw(index);
                std::copy(pattern.pixels().begin(), pattern.pixels().end(), reinterpret_cast<std::uint8_t*>(image->data));
                XShmPutImage(display, root, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
                             static_cast<unsigned>(height), False);
            } else {
                // A 120 x 40 box near the middle changes colour, the rest stays still.
                XSetForeground(display, gc, (index % 2) ? 0x3060a0 : 0xe0c040);
                XFillRectangle(display, root, gc, width / 2, height / 2, 120, 40);
            }
            XSync(display, False);
            // The count goes up only after XSync, so drawn() counts pictures the server has
            // already finished.
            self->drawn_.fetch_add(1);
            next += interval;
            std::this_thread::sleep_until(next);
        }
        if (image) {
            // Detaching from the server and syncing before shmdt means the server has stopped
            // using the memory before this process unmaps it.
            XShmDetach(display, &segment);
            XSync(display, False);
            shmdt(segment.shmaddr);
            // Clearing data stops XDestroyImage from freeing the shared memory as if it were its
            // own allocation.
            image->data = nullptr;
            XDestroyImage(image);
        }
        XFreeGC(display, gc);
        XCloseDisplay(display);
    });
    return painter;
}

void ScreenPainter::stop() {
    // Calling stop a second time, for example from the destructor, skips the join because the
    // thread is no longer joinable.
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
}

ScreenPainter::~ScreenPainter() { stop(); }

}  // namespace zolvik::test

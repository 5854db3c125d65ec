#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "runtime/result.h"

typedef struct _XDisplay Display;

namespace zolvik::platform::linux_x11 {

//! A private connection to the X server, used from one thread at a time. Unlike Xlib's defaults, a
//! lost server does not end the process: the connection only reports itself `lost`. Protocol errors
//! on it are recorded instead of reaching the process-wide handler (which may end the process).
class X11Connection {
public:
    //! Opens `name`, or $DISPLAY when empty.
    static Result<std::unique_ptr<X11Connection>> open(const std::string& name);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    Display* display() const { return display_; }
    bool lost() const { return lost_.load(); }
    //! Answers and clears the error code of the last failed request (0 when none).
    int take_error();

private:
    explicit X11Connection(Display* display) : display_(display) {}
    static void on_io_exit(Display* display, void* self);
    static int on_error(Display* display, void* event);
    static int on_io_error(Display* display);

    Display* display_;
    std::atomic<bool> lost_{false};
    std::atomic<int> error_{0};
};

}  // namespace zolvik::platform::linux_x11

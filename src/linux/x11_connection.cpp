#include "linux/x11_connection.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include <X11/Xlib.h>

namespace zolvik::platform::linux_x11 {

namespace {

// Xlib has one error handler per process. Ours serves the connections it knows and hands every other
// error to the handler that was there before (the toolkit's).
std::mutex registry_mutex;
std::vector<X11Connection*> registry;
XErrorHandler previous_handler = nullptr;
XIOErrorHandler previous_io_handler = nullptr;
bool handler_installed = false;

}  // namespace

int X11Connection::on_error(Display* display, void* event) {
    auto* error = static_cast<XErrorEvent*>(event);
    {
        std::lock_guard lock(registry_mutex);
        for (X11Connection* connection : registry) {
            if (connection->display_ == display) {
                connection->error_.store(error->error_code);
                return 0;
            }
        }
    }
    return previous_handler ? previous_handler(display, error) : 0;
}

int X11Connection::on_io_error(Display* display) {
    {
        std::lock_guard lock(registry_mutex);
        for (X11Connection* connection : registry) {
            // Ours: returning hands over to the connection's exit handler, which does not exit.
            if (connection->display_ == display) return 0;
        }
    }
    return previous_io_handler ? previous_io_handler(display) : 0;
}

void X11Connection::on_io_exit(Display*, void* self) {
    // Returning instead of exiting leaves the connection marked broken; every later call fails fast.
    static_cast<X11Connection*>(self)->lost_.store(true);
}

Result<std::unique_ptr<X11Connection>> X11Connection::open(const std::string& name) {
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) {
        return make_error("cannot open the X display " + std::string(name.empty() ? XDisplayName(nullptr) : name.c_str()));
    }
    std::unique_ptr<X11Connection> connection(new X11Connection(display));
    XSetIOErrorExitHandler(display, &X11Connection::on_io_exit, connection.get());
    std::lock_guard lock(registry_mutex);
    if (!handler_installed) {
        previous_handler = XSetErrorHandler(reinterpret_cast<XErrorHandler>(&X11Connection::on_error));
        previous_io_handler = XSetIOErrorHandler(&X11Connection::on_io_error);
        handler_installed = true;
    }
    registry.push_back(connection.get());
    return connection;
}

int X11Connection::take_error() { return error_.exchange(0); }

X11Connection::~X11Connection() {
    // A server that went away while this connection sat idle shows as end-of-file on its socket.
    pollfd socket{ConnectionNumber(display_), POLLIN, 0};
    char byte = 0;
    if (poll(&socket, 1, 0) > 0 && ((socket.revents & (POLLHUP | POLLERR)) != 0 ||
                                    recv(socket.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)) {
        lost_.store(true);
    }
    // After an I/O error Xlib keeps the display locked for good, and closing it would wait forever;
    // the broken connection's few bytes are left behind instead.
    if (!lost_.load()) XCloseDisplay(display_);
    std::lock_guard lock(registry_mutex);
    registry.erase(std::remove(registry.begin(), registry.end(), this), registry.end());
}

}  // namespace zolvik::platform::linux_x11

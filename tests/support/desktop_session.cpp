/*
 * Runs a headless X desktop for tests. ChildProcess forks programs into their own process groups
 * with output redirected to files, and kills each group on destruction. DesktopSession starts
 * Xvfb, makes a private home folder, opens its own X connection and, when asked, starts trayer as
 * a tray host. Programs under test get an environment pointing at that folder and, unless given a
 * bus, run inside dbus-run-session. The remaining methods use the session's connection to find
 * windows by name, send xdotool input, ask windows to close, publish EWMH work-area properties,
 * probe keyboard grabs and read root pixels.
 */
#include "support/desktop_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <thread>

namespace zolvik::test {

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const std::map<std::string, std::string>& env,
                                                  const std::filesystem::path& output) {
    pid_t pid = fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
        // The child joins its own group here, and the parent repeats the call below, so the group
        // exists whichever side runs first; the destructor signals that whole group.
        setpgid(0, 0);
        // Entries overwrite same-named variables inherited from the test process and add the rest.
        for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
        // If the output file cannot be opened, the child keeps the parent's stdout and stderr.
        int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        // stdin reads from /dev/null, so the child never waits on the test's terminal.
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execvp searches PATH for argv[0]; on success nothing after this line runs.
        execvp(args[0], args.data());
        // _exit skips the parent's atexit handlers and inherited stdio buffers; 127 is the
        // conventional status for a command that could not be run.
        _exit(127);
    }
    setpgid(pid, pid);
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds deadline) {
    // A reaped child cannot be waited for again, so the cached status is answered.
    if (status_) return status_;
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        int status = 0;
        // WNOHANG makes this a poll, repeated every 20 ms until the deadline.
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A normal exit keeps its code (exit 3 gives 3); a signal gives 128 plus its number,
            // so SIGTERM (15) gives 143.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        // A zero deadline checks exactly once, which is how running() asks.
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// This may reap the child, after which its status is cached and returned by later calls.
bool ChildProcess::running() { return !wait(std::chrono::milliseconds(0)); }

ChildProcess::~ChildProcess() {
    // An already reaped child is not signalled; its pid may have been reused.
    if (status_) return;
    ::kill(-pid_, SIGTERM);
    // A polite SIGTERM gets 5 s; only then SIGKILL, with another 5 s to reap.
    if (!wait(std::chrono::seconds(5))) {
        ::kill(-pid_, SIGKILL);
        wait(std::chrono::seconds(5));
    }
}

std::vector<std::string> DesktopSession::top_right_tray() {
    return {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200", "--heighttype", "pixel",
            "--height", "30"};
}

std::unique_ptr<DesktopSession> DesktopSession::start(const std::vector<std::string>& tray) {
    std::unique_ptr<DesktopSession> session(new DesktopSession());
    // A 1920x1080 screen; without a server there is no session.
    auto xvfb = Xvfb::start(1920, 1080);
    if (!xvfb) return nullptr;
    session->xvfb_ = std::move(xvfb).value();
    std::random_device seed;
    // A random suffix gives each session its own folder, so sessions in parallel do not share
    // HOME.
    session->home_ = std::filesystem::temp_directory_path() / ("zolvik-desktop-" + std::to_string(seed()));
    std::filesystem::create_directories(session->home_ / "run");
    // owner_all leaves only the owner's permissions, the mode the XDG base directory rules require
    // of XDG_RUNTIME_DIR.
    std::filesystem::permissions(session->home_ / "run", std::filesystem::perms::owner_all);
    // This connection serves every query below. Each early nullptr return destroys the half-built
    // session, and its destructor cleans up what exists.
    session->display_ = XOpenDisplay(session->display().c_str());
    if (!session->display_) return nullptr;
    // The first key XTEST sends on a new server moves the core keyboard onto XTEST's own device, which
    // every client hears as a new keyboard: a program holding a global shortcut then releases its grabs
    // and takes them again, and a key that arrives in between is lost. Pressed here, before any program
    // runs, that move finds no grab to disturb.
    if (session->xdotool("key shift") != 0) return nullptr;
    // An empty `tray` means no tray host: the session is ready as soon as the key above went
    // through.
    if (tray.empty()) return session;
    std::vector<std::string> trayer{"trayer"};
    trayer.insert(trayer.end(), tray.begin(), tray.end());
    session->trayer_ = ChildProcess::start(trayer, {{"DISPLAY", session->display()}}, session->home_ / "trayer.log");
    // Startup waits up to 10 s for trayer's window named "panel"; on timeout the session is
    // dropped and trayer is killed.
    if (!wait_for([&] { return !session->windows_named("panel").empty(); }, std::chrono::seconds(10))) return nullptr;
    return session;
}

DesktopSession::~DesktopSession() {
    // trayer is stopped first, then the connection is closed, then Xvfb goes, so no client is left
    // on a server that is shutting down.
    trayer_.reset();
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
    xvfb_.reset();
    std::error_code ignored;
    // Setting ZOLVIK_KEEP_TEST_OUTPUT keeps the folder with its logs; removal errors are ignored.
    if (!home_.empty() && !std::getenv("ZOLVIK_KEEP_TEST_OUTPUT")) std::filesystem::remove_all(home_, ignored);
}

std::map<std::string, std::string> DesktopSession::environment() const {
    // All XDG folders sit under the private home; NO_AT_BRIDGE and GTK_A11Y keep GTK programs off
    // the accessibility bus.
    return {{"DISPLAY", display()},
            {"HOME", home_.string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"XDG_DATA_HOME", (home_ / ".local/share").string()},
            {"XDG_CACHE_HOME", (home_ / ".cache").string()},
            {"XDG_RUNTIME_DIR", (home_ / "run").string()},
            {"NO_AT_BRIDGE", "1"},
            {"GTK_A11Y", "none"}};
}

std::unique_ptr<ChildProcess> DesktopSession::launch(const std::vector<std::string>& program,
                                                     const std::string& output_name,
                                                     std::map<std::string, std::string> extra_env) {
    auto env = environment();
    // Entries in `extra_env` replace the defaults of the same name.
    for (auto& [key, value] : extra_env) env[key] = value;
    std::vector<std::string> argv;
    // Only without DBUS_SESSION_BUS_ADDRESS does the program get a private bus; with it, say from
    // a test that runs its own bus, the program is started directly.
    if (!env.contains("DBUS_SESSION_BUS_ADDRESS")) argv = {"dbus-run-session", "--"};
    argv.insert(argv.end(), program.begin(), program.end());
    // The output file lives in the session's home, so it is removed with it unless kept.
    return ChildProcess::start(argv, env, home_ / output_name);
}

namespace {

// Walks the window tree depth first from `window` and collects every window whose name equals
// `name` exactly, with no prefix or case folding.
void collect(Display* display, Window window, const std::string& name, std::vector<XWindowInfo>& out) {
    char* window_name = nullptr;
    if (XFetchName(display, window, &window_name) && window_name) {
        if (name == window_name) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, window, &attributes)) {
                int x = 0, y = 0;
                Window child;
                // Window attributes give a position relative to the parent; translating the
                // window's origin to the root gives screen coordinates.
                XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
                out.push_back({window, window_name, x, y, attributes.width, attributes.height,
                               attributes.map_state == IsViewable});
            }
        }
        XFree(window_name);
    }
    Window root, parent;
    Window* children = nullptr;
    unsigned count = 0;
    // A window that vanished makes XQueryTree fail; its branch is skipped and the walk goes on
    // elsewhere.
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) collect(display, children[i], name, out);
    if (children) XFree(children);
}

// Returning 0 swallows the X error instead of letting the default handler end the process.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::vector<XWindowInfo> DesktopSession::windows_named(const std::string& name) {
    auto* display = static_cast<Display*>(display_);
    std::vector<XWindowInfo> out;
    // Windows may vanish while we walk the tree.
    auto previous = XSetErrorHandler(ignore_errors);
    // Requests sent earlier are flushed and their errors handled before the walk begins.
    XSync(display, False);
    collect(display, DefaultRootWindow(display), name, out);
    // Errors from the walk arrive while the ignoring handler is still installed; without this sync
    // they could reach the restored handler later.
    XSync(display, False);
    XSetErrorHandler(previous);
    return out;
}

int DesktopSession::xdotool(const std::string& arguments) {
    // `arguments` go through the shell as they are, so the caller quotes anything with spaces; all
    // output is discarded.
    std::string line = "DISPLAY=" + display() + " xdotool " + arguments + " >/dev/null 2>&1";
    // The result is what std::system reports, so callers such as start() only compare it with
    // zero.
    return std::system(line.c_str());
}

void DesktopSession::request_close(unsigned long window) {
    auto* display = static_cast<Display*>(display_);
    // Value-initialised, so data fields not set below are zero.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    // WM_PROTOCOLS with WM_DELETE_WINDOW is the ICCCM close request; with no event mask,
    // XSendEvent delivers it to the client that created the window.
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    // Flushed so the request leaves now; no reply is awaited, and the window's reaction must be
    // polled for.
    XFlush(display);
}

// GDK reads _NET_WORKAREA only from a window manager that names it among what it supports, behind a
// check window that points at itself.
void DesktopSession::publish_work_area(int x, int y, int width, int height) {
    auto* display = static_cast<Display*>(display_);
    const Window root = DefaultRootWindow(display);
    auto atom = [display](const char* name) { return XInternAtom(display, name, False); };
    // The check window is created on the first call and reused; it is 1x1 and placed off screen.
    if (!manager_check_) manager_check_ = XCreateSimpleWindow(display, root, -1, -1, 1, 1, 0, 0, 0);
    const Window check = manager_check_;
    // Both the root and the check window name the check window, which makes it point at itself.
    for (Window w : {root, check})
        XChangeProperty(display, w, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&check), 1);
    const Atom supported[] = {atom("_NET_SUPPORTING_WM_CHECK"), atom("_NET_WORKAREA"), atom("_NET_CURRENT_DESKTOP"),
                              atom("_NET_NUMBER_OF_DESKTOPS")};
    // The count 4 matches the four atoms listed above.
    XChangeProperty(display, root, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(supported), 4);
    // Format-32 properties are passed to Xlib as arrays of long, hence long rather than int.
    const long desktops = 1, current = 0;
    XChangeProperty(display, root, atom("_NET_NUMBER_OF_DESKTOPS"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&desktops), 1);
    XChangeProperty(display, root, atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&current), 1);
    // For a 30 px panel across the top of this screen, a caller would pass (0, 30, 1920, 1050).
    const long area[] = {x, y, width, height};
    XChangeProperty(display, root, atom("_NET_WORKAREA"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(area), 4);
    // Synced so the properties are on the server before the test starts or checks a program.
    XSync(display, False);
}

bool DesktopSession::keyboard_grabbed() {
    auto* display = static_cast<Display*>(display_);
    // Tries to grab the keyboard on the root window itself; the answer tells whether another
    // client holds it.
    int answer = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    // A successful grab is released at once, so the probe does not take the keyboard from the
    // program under test.
    if (answer == GrabSuccess) XUngrabKeyboard(display, CurrentTime);
    XSync(display, False);
    // Only AlreadyGrabbed means another client holds it; other refusals such as GrabFrozen give
    // false.
    return answer == AlreadyGrabbed;
}

std::optional<std::array<int, 3>> DesktopSession::pixel(int x, int y) {
    auto* display = static_cast<Display*>(display_);
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    unsigned long value = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    // Red, green and blue come from bits 16–23, 8–15 and 0–7 of the pixel value, the layout of a
    // 24-bit TrueColor visual.
    return std::array<int, 3>{int((value >> 16) & 0xff), int((value >> 8) & 0xff), int(value & 0xff)};
}

std::vector<std::uint32_t> DesktopSession::pixels(const XWindowInfo& area) {
    auto* display = static_cast<Display*>(display_);
    // A rectangle that is not fully on screen makes XGetImage fail with an X error; the handler
    // swallows it and the null image yields an empty vector.
    auto previous = XSetErrorHandler(ignore_errors);
    XImage* image = XGetImage(display, DefaultRootWindow(display), area.x, area.y, static_cast<unsigned>(area.width),
                              static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    XSync(display, False);
    XSetErrorHandler(previous);
    if (!image) return {};
    std::vector<std::uint32_t> out;
    out.reserve(static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height));
    for (int y = 0; y < area.height; ++y)
        for (int x = 0; x < area.width; ++x) out.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff));
    XDestroyImage(image);
    return out;
}

}  // namespace zolvik::test

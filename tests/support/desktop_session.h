#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/run_task.h"
#include "support/xvfb.h"

namespace zolvik::test {

//! A child process with its output in a file; killed (its whole process group) when the object goes.
class ChildProcess {
public:
    //! Starts `argv` with `env` added to this process's environment, stdout and stderr into `output`.
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                               const std::map<std::string, std::string>& env,
                                               const std::filesystem::path& output);
    ~ChildProcess();
    pid_t pid() const { return pid_; }
    //! The exit code once the process ended within `deadline` (128 + signal when killed); nothing when it
    //! still runs.
    std::optional<int> wait(std::chrono::milliseconds deadline);
    bool running();

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_;
    std::optional<int> status_;
};

//! A top-level or embedded X window as the desktop shows it.
struct XWindowInfo {
    unsigned long id = 0;
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};

//! A headless desktop for the shell's tests: Xvfb, a tray host (trayer at the top right) and a private
//! folder used as HOME and runtime folder.
class DesktopSession {
public:
    //! trayer's arguments for a tray 200 px wide and 30 px high at the top right.
    static std::vector<std::string> top_right_tray();
    //! With `tray` as trayer's arguments; no tray host at all when it is empty.
    static std::unique_ptr<DesktopSession> start(const std::vector<std::string>& tray = top_right_tray());
    ~DesktopSession();

    const std::string& display() const { return xvfb_->display(); }
    const std::filesystem::path& home() const { return home_; }
    //! The environment a program under test gets: display, folders, no accessibility bus.
    std::map<std::string, std::string> environment() const;
    //! Runs `program` inside a private D-Bus session, or on the bus `extra_env` names in
    //! DBUS_SESSION_BUS_ADDRESS.
    std::unique_ptr<ChildProcess> launch(const std::vector<std::string>& program, const std::string& output_name,
                                         std::map<std::string, std::string> extra_env = {});

    //! Every window whose name is exactly `name`, with root-relative geometry.
    std::vector<XWindowInfo> windows_named(const std::string& name);
    //! Runs xdotool with these arguments; answers its exit status.
    int xdotool(const std::string& arguments);
    //! Asks a window to close as a window manager's close button would.
    void request_close(unsigned long window);
    //! Publishes the part of the screen that panels leave free (x, y, width, height from the top left),
    //! as a window manager does for the programs it manages.
    void publish_work_area(int x, int y, int width, int height);
    //! True while another client holds the keyboard (an open menu does): a grab of our own is refused.
    bool keyboard_grabbed();
    //! RGB of one root pixel.
    std::optional<std::array<int, 3>> pixel(int x, int y);
    //! The pixels of a root rectangle as 0xRRGGBB, row by row; empty when the rectangle cannot be read.
    std::vector<std::uint32_t> pixels(const XWindowInfo& area);

private:
    DesktopSession() = default;
    std::unique_ptr<Xvfb> xvfb_;
    std::unique_ptr<ChildProcess> trayer_;
    std::filesystem::path home_;
    void* display_ = nullptr;
    unsigned long manager_check_ = 0;
};

//! Polls `condition` until it holds; false when `deadline` passed first. X round trips are costly
//! next to the work under test, so this polls less often than `testing::eventually`.
template <class F>
bool wait_for(F condition, std::chrono::milliseconds deadline) {
    return testing::eventually(std::move(condition), deadline, std::chrono::milliseconds(50));
}

}  // namespace zolvik::test

/*
 * Runs dbus-daemon in the foreground with its output sent to a file, then polls that file for up
 * to ten seconds until its first line, the bus address, appears; that line becomes address().
 */
#include "support/session_bus.h"

#include <fstream>

namespace zolvik::test {

std::unique_ptr<SessionBus> SessionBus::start(const std::filesystem::path& folder) {
    std::unique_ptr<SessionBus> bus(new SessionBus());
    const auto output = folder / "bus.out";
    bus->daemon_ = ChildProcess::start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                                       {{"HOME", folder.string()}}, output);
    if (!bus->daemon_) return nullptr;
    auto first_line = [&] {
        std::ifstream in(output);
        std::string line;
        std::getline(in, line);
        return line;
    };
    if (!wait_for([&] { return !first_line().empty(); }, std::chrono::seconds(10))) return nullptr;
    bus->address_ = first_line();
    return bus;
}

}  // namespace zolvik::test

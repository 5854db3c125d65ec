/*
 * Starts a private D-Bus session bus and a GNOME keyring daemon in a temporary home, then waits
 * until the daemon owns the secrets service name before handing the object out. environment()
 * gives child programs the home, data and runtime directories and the bus address;
 * use_in_this_process points this process's own session bus there.
 */
#include "support/private_keyring.h"

#include <cstdlib>

namespace zolvik::test {

using namespace std::chrono_literals;

std::unique_ptr<PrivateKeyring> PrivateKeyring::start() {
    std::unique_ptr<PrivateKeyring> keyring(new PrivateKeyring());
    const auto& home = keyring->home_.path();
    std::filesystem::create_directories(home / "run");
    // The directory used as XDG_RUNTIME_DIR is made owner-only.
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);

    // The bus starts first because environment() reads its address for the daemon.
    keyring->bus_ = SessionBus::start(home);
    if (!keyring->bus_) return nullptr;

    // The daemon reads the login password from its standard input and unlocks the new login keyring with it.
    keyring->keyring_ = ChildProcess::start(
        {"sh", "-c", "printf zolvik | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
        keyring->environment(), home / "keyring.out");
    if (!keyring->keyring_) return nullptr;
    auto env = keyring->environment();
    std::string probe = "DBUS_SESSION_BUS_ADDRESS='" + keyring->bus_address() +
                        "' dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true";
    // Polls the bus for up to 10 seconds; returning null destroys the partly built object,
    // stopping whatever had started.
    if (!wait_for([&] { return std::system(probe.c_str()) == 0; }, 10s)) return nullptr;
    return keyring;
}

// The keyring stops before the bus it is registered on, and both stop before the home directory
// member goes.
PrivateKeyring::~PrivateKeyring() {
    keyring_.reset();
    bus_.reset();
}

std::map<std::string, std::string> PrivateKeyring::environment() const {
    const auto& home = home_.path();
    return {
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / ".local" / "share").string()},
        {"XDG_RUNTIME_DIR", (home / "run").string()},
        {"DBUS_SESSION_BUS_ADDRESS", bus_address()},
    };
}

// Overwrites any value already set.
void PrivateKeyring::use_in_this_process() const { setenv("DBUS_SESSION_BUS_ADDRESS", bus_address().c_str(), 1); }

}  // namespace zolvik::test

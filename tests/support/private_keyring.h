#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/desktop_session.h"
#include "support/session_bus.h"
#include "support/test_app.h"

namespace zolvik::test {

//! A private D-Bus session bus with an unlocked GNOME keyring on it, in a temporary HOME. Both daemons
//! are stopped with the object.
class PrivateKeyring {
public:
    //! Nothing when a daemon would not start in time.
    static std::unique_ptr<PrivateKeyring> start();
    ~PrivateKeyring();

    const std::string& bus_address() const { return bus_->address(); }
    //! The variables a program needs to reach this keyring.
    std::map<std::string, std::string> environment() const;
    //! Points this process's session bus at the keyring (before anything here opens the session bus).
    void use_in_this_process() const;

private:
    PrivateKeyring() = default;
    testing::TempDir home_;
    std::unique_ptr<SessionBus> bus_;
    std::unique_ptr<ChildProcess> keyring_;
};

}  // namespace zolvik::test

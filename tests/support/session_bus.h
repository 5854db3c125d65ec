#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/desktop_session.h"

namespace zolvik::test {

//! A private D-Bus session bus for one test, stopped with the object.
class SessionBus {
public:
    //! Its output goes into `folder`; nothing when the daemon did not answer in time.
    static std::unique_ptr<SessionBus> start(const std::filesystem::path& folder);
    const std::string& address() const { return address_; }

private:
    SessionBus() = default;
    std::string address_;
    std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace zolvik::test

#pragma once

#include <filesystem>
#include <memory>

#include "state/app.h"
#include "support/fake_platform/fake_services.h"
#include "support/fake_platform/fake_shell.h"

namespace zolvik::testing {

//! A fresh temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

//! An application handle wired to fakes, with its folders in a temporary directory. Other fakes (audio,
//! screen) are attached by the tests that need them.
struct TestApp {
    TestApp();
    //! Lets go of the registered controller, which holds the application in turn.
    ~TestApp();

    TempDir dir;
    FakeShell shell;
    FakeCredentialStore credentials;
    FakePermissions permissions;
    FakeHostInfo host;
    AppHandle app;
};

}  // namespace zolvik::testing

/*
 * Provides the temporary folder and the application used by tests. TempDir picks a random name
 * under the system temp folder and tries again until creating it succeeds. TestApp wires the
 * application to its own fake services and puts its config and data folders inside that directory.
 */
#include "support/test_app.h"
#include "app/app_shell_windows.h"

#include <random>

namespace zolvik::testing {

TempDir::TempDir() {
    std::random_device seed;
    for (;;) {
        auto candidate = std::filesystem::temp_directory_path() / ("zolvik-test-" + std::to_string(seed()));
        std::error_code error;
        // create_directory returns false when the name already exists, so a clash just draws
        // another number.
        if (std::filesystem::create_directory(candidate, error)) {
            path_ = candidate;
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

TestApp::TestApp() : app(std::make_shared<App>()) {
    host.config = dir.path() / "config";
    host.data = dir.path() / "data";
    app->shell = &shell;
    app->windows = &app_shell_windows();
    app->credentials = &credentials;
    app->permissions = &permissions;
    app->host = &host;
    // Nothing listens on the discard port: background calls made by a test fail at once, locally.
    app->default_server = "http://127.0.0.1:9";
}

TestApp::~TestApp() { app->register_controller(nullptr); }

}  // namespace zolvik::testing

// The local Zolvik server as a program, for desktop tests and for trying the app by hand.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/system/system_error.hpp>

#include "support/test_server/api_routes.h"
#include "support/test_server/test_server.h"

int main(int argc, char** argv) {
    unsigned long port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--port" && i + 1 < argc) arg = argv[++i];
        char* end = nullptr;
        port = std::strtoul(std::string(arg).c_str(), &end, 10);
        if (arg.empty() || *end != '\0' || port > 65535) {
            std::fprintf(stderr, "usage: zolvik-test-server [--port] [PORT]\n");
            return 2;
        }
    }

    // Block the stop signals before the server's thread starts, so only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::unique_ptr<zolvik::test::TestServer> server;
    try {
        server = std::make_unique<zolvik::test::TestServer>(static_cast<std::uint16_t>(port));
    } catch (const boost::system::system_error& error) {
        std::fprintf(stderr, "zolvik-test-server: cannot listen on 127.0.0.1:%lu: %s\n", port,
                     error.code().message().c_str());
        return 1;
    }
    auto api = zolvik::test::install_api_routes(*server);
    std::printf("%s\n", server->base_url().c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    server->stop();
    return 0;
}

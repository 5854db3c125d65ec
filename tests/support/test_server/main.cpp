// The local Zolvik server as a program, for desktop tests and for trying the app by hand. It keeps every
// recording in a folder, so what was recorded is still there after a restart.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/system_error.hpp>

#include "support/test_server/api_routes.h"
#include "support/test_server/recording_store.h"
#include "support/test_server/relay_routes.h"
#include "support/test_server/test_server.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: zolvik-test-server [--port PORT] [--store DIR]\n");
    return 2;
}

std::filesystem::path default_store() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data) return std::filesystem::path(data) / "zolvik-local-server";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : ".") / ".local/share/zolvik-local-server";
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long port = 0;
    std::optional<std::filesystem::path> store_dir;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--store") {
            if (i + 1 >= argc || !*argv[i + 1]) return usage();
            store_dir = argv[++i];
            continue;
        }
        if (arg == "--port") {
            if (i + 1 >= argc) return usage();
            arg = argv[++i];
        }
        // `end` points into the text, which must outlive the check.
        const std::string text(arg);
        char* end = nullptr;
        port = std::strtoul(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || port > 65535) return usage();
    }

    auto store = std::make_shared<zolvik::test::RecordingStore>(
        std::filesystem::absolute(store_dir.value_or(default_store())).lexically_normal());
    if (auto opened = store->open(); !opened) {
        std::fprintf(stderr, "zolvik-test-server: %s\n", opened.error().c_str());
        return 1;
    }
    auto state = zolvik::test::load_api_state(store);
    if (!state) {
        std::fprintf(stderr, "zolvik-test-server: cannot read %s: %s\n", store->root().c_str(), state.error().c_str());
        return 1;
    }

    // Block the stop signals before the server's thread starts, so only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::unique_ptr<zolvik::test::TestServer> server;
    try {
        // Nobody reads the program's record of requests; keeping it would cost a gigabyte an hour.
        server = std::make_unique<zolvik::test::TestServer>(static_cast<std::uint16_t>(port),
                                                            zolvik::test::RecordLimits{0, 0});
    } catch (const boost::system::system_error& error) {
        std::fprintf(stderr, "zolvik-test-server: cannot listen on 127.0.0.1:%lu: %s\n", port,
                     error.code().message().c_str());
        return 1;
    }
    auto api = state.value();
    zolvik::test::install_api_routes(*server, api);
    // The recordings' live relay: it keeps the audio for the result page and, like the real one, ends
    // the connection once the program says "finish". It sends no transcript.
    zolvik::test::TestRelay relay(*server, zolvik::test::TestRelay::kRecordingAudioPath,
                                  [api](const zolvik::test::Request& upgrade, const auto& message) {
                                      if (message.binary) zolvik::test::keep_relay_frame(*api, upgrade.param("id"), message.data);
                                  });
    relay.add_cue(zolvik::test::RelayCue{
        .after_type = "finish", .close = std::pair<std::uint16_t, std::string>{1000, ""}, .once = false});

    std::printf("%s\n", server->base_url().c_str());
    std::printf("recordings are kept in %s\n", store->root().c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    server->stop();
    return 0;
}

/*
 * Keeps one running copy per user over a Unix socket. hand_over_or_listen first tries to connect:
 * when a listener answers, the arguments are written one per line and the caller is told to end.
 * Otherwise it removes any leftover socket file, starts listening and hands back a SingleInstance
 * whose State holds the service, the path and the callback. on_incoming reads each connection on
 * the main loop, splits it into lines and passes them on; destroying the SingleInstance stops
 * listening and removes the file.
 */
#include "platform/linux/single_instance.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "runtime/log.h"

namespace zolvik::platform {

// Its address is given to the incoming signal, so it must live as long as the service; service is
// null when listening failed.
struct SingleInstance::State {
    GSocketService* service = nullptr;
    std::string path;
    std::function<void(std::vector<std::string>)> on_arguments;
};

namespace {

// Cap on one hand-over; the check runs after each append, so up to one 4096-byte chunk more can be
// read.
constexpr gsize kMaxHandOver = 64 * 1024;

std::string socket_path() {
    const char* runtime = g_get_user_runtime_dir();
    auto dir = std::filesystem::path(runtime ? runtime : "/tmp") / "io.zolvik.desktop";
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    // Limits the folder to its owner's access; when the runtime folder is unknown the socket goes
    // under /tmp instead.
    chmod(dir.c_str(), 0700);
    return (dir / "instance.sock").string();
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    auto* state = static_cast<SingleInstance::State*>(data);
    // A peer that never finishes writing must not hold the main loop.
    g_socket_set_timeout(g_socket_connection_get_socket(connection), 2);
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
    std::string text;
    char chunk[4096];
    for (;;) {
        gssize n = g_input_stream_read(in, chunk, sizeof chunk, nullptr, nullptr);
        // Zero is end of stream, negative an error or the timeout; either way the message is what
        // was read so far.
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > kMaxHandOver) break;
    }
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // Empty lines are dropped, so "a\n\nb\n" gives two arguments, a and b.
        if (end > start) arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (state->on_arguments) state->on_arguments(std::move(arguments));
    return TRUE;
}

}  // namespace

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}

SingleInstance::~SingleInstance() {
    // Only an instance that listened created the socket file, so only it removes it.
    if (state_->service) {
        g_socket_service_stop(state_->service);
        g_socket_listener_close(G_SOCKET_LISTENER(state_->service));
        g_object_unref(state_->service);
        unlink(state_->path.c_str());
    }
}

bool SingleInstance::hand_over_or_listen(const std::vector<std::string>& arguments,
                                         std::function<void(std::vector<std::string>)> on_arguments,
                                         std::unique_ptr<SingleInstance>& listener) {
    auto path = socket_path();
    GSocketAddress* address = g_unix_socket_address_new(path.c_str());
    GSocketClient* client = g_socket_client_new();
    GSocketConnection* connection =
        g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
    g_object_unref(client);
    if (connection) {
        std::string text;
        for (const auto& argument : arguments) text += argument + "\n";
        GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
        g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, nullptr);
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        g_object_unref(connection);
        g_object_unref(address);
        return true;
    }
    // Nobody answers: a file left by a copy that died is removed before listening.
    unlink(path.c_str());
    auto state = std::make_unique<State>();
    state->path = path;
    state->on_arguments = std::move(on_arguments);
    state->service = g_socket_service_new();
    GError* error = nullptr;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(state->service), address, G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
        log::target("zolvik_desktop_lib")
            ->warn("[zolvik/shell] single instance: {}", error ? error->message : "cannot listen");
        if (error) g_error_free(error);
        g_object_unref(state->service);
        // Listening failed: this process still acts as the one copy, but later launches cannot
        // hand their arguments to it.
        state->service = nullptr;
    } else {
        // The raw State pointer stays valid because the SingleInstance owns both, and its
        // destructor stops and releases the service before State is freed.
        g_signal_connect(state->service, "incoming", G_CALLBACK(on_incoming), state.get());
        g_socket_service_start(state->service);
    }
    g_object_unref(address);
    listener.reset(new SingleInstance(std::move(state)));
    return false;
}

}  // namespace zolvik::platform

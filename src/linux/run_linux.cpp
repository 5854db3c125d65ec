#include <glib.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/app.h"
#include "app/app_config.h"
#include "app/commands.h"
#include "app/embedded_assets.h"
#include "app/run.h"
#include "session/deep_links.h"
#include "app/setup.h"
#include "app/update_config.h"
#include "linux/allocator_limits.h"
#include "linux/embedded_pages.h"
#include "linux/exit_signals.h"
#include "linux/gtk_shell.h"
#include "linux/libsecret_credential_store.h"
#include "linux/linux_permissions.h"
#include "linux/linux_update_service.h"
#include "linux/pulse_audio_host.h"
#include "linux/session_type.h"
#include "linux/single_instance.h"
#include "linux/x11_screen_source.h"
#include "linux/xdg_host_info.h"
#include "runtime/log.h"
#include "app/app_shell_windows.h"

namespace zolvik {
namespace {

constexpr std::size_t kConfigurationStack = 8 * 1024 * 1024;
// What a failed start ends with, as an unrecoverable error does elsewhere in the program.
constexpr int kStartFailureCode = 101;

[[noreturn]] void fail_start(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::exit(kStartFailureCode);
}

struct Configuration {
    platform::GtkShellOptions shell;
    bool ok = false;
};

// The generated configuration: the pages' table, their policy with the script hashes, the identity.
void* build_configuration(void* out) {
    auto* config = static_cast<Configuration*>(out);
    if (embedded_assets().empty()) return nullptr;
    config->shell = platform::embedded_shell_options();
    config->ok = true;
    return nullptr;
}

Configuration configuration_on_big_stack() {
    Configuration config;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kConfigurationStack);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, build_configuration, &config) != 0)
        fail_start("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    if (!config.ok) fail_start("the generated configuration failed during creation");
    return config;
}

std::optional<std::string> server_from_environment() {
    const char* value = std::getenv("ZOLVIK_SERVER");
    if (!value || !g_utf8_validate(value, -1, nullptr)) return std::nullopt;
    return std::string(value);
}

}  // namespace

int run(int argc, char** argv) {
    platform::bound_allocator();
    log::init_from_env();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    // GTK takes its own options out of argv; a restart starts with the original command line.
    std::vector<std::string> command_line(argv, argv + argc);
    // Read before anything can replace the bundle: after an update this path names the new program.
    auto executable = platform::read_running_executable();

    // A second launch hands its arguments (record links) to the running copy and ends.
    std::unique_ptr<platform::SingleInstance> instance;
    switch (platform::SingleInstance::claim(platform::SingleInstance::default_folder(), arguments, instance)) {
        case platform::SingleInstance::Outcome::First:
            break;
        case platform::SingleInstance::Outcome::HandedOver:
            return 0;
        case platform::SingleInstance::Outcome::Unreachable:
            log::target("zolvik_desktop_lib")
                ->warn("[zolvik/shell] another copy is running but did not take this launch's arguments");
            return 1;
    }

    // Our windows are drawn without OpenGL; GTK would otherwise load the GL driver (tens of megabytes)
    // just to choose visuals.
    setenv("GDK_GL", "disable", 0);
    // The windows, the shortcut and the capture speak X11; in a Wayland session that is XWayland, where
    // the tray and the windows work and recording is refused.
    gdk_set_allowed_backends("x11");
    if (platform::linux_x11::is_wayland_session())
        log::target("zolvik_desktop_lib")
            ->warn("[zolvik/shell] a Wayland session: running on XWayland, where no recording can start");
    if (!gtk_init_check(&argc, &argv)) fail_start("error while building Zolvik: the display cannot be opened");

    auto config = configuration_on_big_stack();
    config.shell.launch_links = deep_link_arguments(arguments);
    if (executable) config.shell.program = executable.value();
    auto shell = std::make_unique<platform::GtkShell>(std::move(config.shell));

    platform::XdgHostInfo host;
    platform::LibsecretCredentialStore credentials;
    std::unique_ptr<platform::AudioHost> audio;
    if (auto pulse = platform::PulseAudioHost::create()) {
        audio = std::move(pulse).value();
    } else {
        log::target("zolvik_desktop_lib")->warn("[zolvik/audio] no audio server: {}", pulse.error());
    }
    platform::linux_x11::X11ScreenSource screen;
    platform::LinuxPermissions permissions(audio.get(), "");

    auto app = std::make_shared<App>();
    app->shell = shell.get();
    app->windows = &app_shell_windows();
    app->host = &host;
    app->credentials = &credentials;
    app->audio = audio.get();
    app->screen = &screen;
    app->permissions = &permissions;
    app->default_server = ZOLVIK_DEFAULT_SERVER;
    auto updates = platform::make_linux_update_service(update_feed_settings(app->default_server), executable);
    app->updates = updates.get();

    shell->set_command_handler([app](std::string_view, std::string_view name, const Json& args) {
        return dispatch_command(app, name, args);
    });
    shell->set_exit_request_handler([app](std::optional<int> code) { return on_exit_requested(app, code); });
    auto exit_signals = std::make_unique<platform::ExitSignals>(*shell);

    if (auto built = setup(app, server_from_environment()); !built)
        fail_start("error while building Zolvik: " + built.error());
    // Read off the main thread; the links reach the dispatch on the main loop.
    instance->serve([shell = shell.get()](std::vector<std::string> later) {
        shell->run_on_main([shell, links = deep_link_arguments(later)]() mutable { shell->deliver_links(std::move(links)); });
    });

    int code = shell->run_loop();
    bool restart = shell->restart_requested();
    instance->stop_serving();
    if (!restart && app->flags.quit_under_way.load() == 1) {
        // A second exit request cut the graceful quit short: its tasks may still be using the shell, the
        // audio host and the rest, so the process ends here instead of tearing those down under them.
        // What the finish did not send stays in the journal for the next start.
        instance.reset();
        log::target("zolvik_desktop_lib")->flush();
        std::_Exit(code);
    }
    exit_signals.reset();
    platform::retire_shell(std::move(shell));
    instance.reset();
    log::target("zolvik_desktop_lib")->flush();
    if (restart) {
        std::vector<char*> again;
        for (auto& part : command_line) again.push_back(part.data());
        again.push_back(nullptr);
        // The path read at start, not /proc/self/exe: once an update has been installed only the path
        // leads to the new program.
        execv(executable ? executable.value().c_str() : "/proc/self/exe", again.data());
        fail_start("the program could not be started again");
    }
    return code;
}

}  // namespace zolvik

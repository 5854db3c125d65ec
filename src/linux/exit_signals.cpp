/*
 * Turns termination signals into Shell::exit calls on the GLib main loop. There is one source per
 * signal, each owning a heap Route with the shell and the signal's name for the log.
 */
#include "linux/exit_signals.h"

#include <glib-unix.h>
#include <signal.h>

#include <utility>

#include "platform/shell.h"
#include "runtime/log.h"

namespace zolvik::platform {
namespace {

struct Route {
    Shell* shell;
    const char* name;
};

gboolean on_signal(gpointer data) {
    auto* route = static_cast<Route*>(data);
    log::target("zolvik_desktop_lib")->info("[zolvik/shell] {} received: asking to exit", route->name);
    route->shell->exit(0);
    // The source stays installed, so a repeated signal calls exit again.
    return G_SOURCE_CONTINUE;
}

}  // namespace

// Each Route is freed by the destroy callback when its source goes. G_PRIORITY_HIGH runs the exit
// request ahead of default-priority work.
ExitSignals::ExitSignals(Shell& shell) {
    // GLib catches the signal and hands it to the loop, where acting on it is safe.
    for (auto [number, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}, std::pair{SIGINT, "SIGINT"}})
        sources_.push_back(g_unix_signal_add_full(G_PRIORITY_HIGH, number, on_signal, new Route{&shell, name},
                                                  [](gpointer data) { delete static_cast<Route*>(data); }));
}

ExitSignals::~ExitSignals() {
    // Removing each source also frees its Route.
    for (auto source : sources_) g_source_remove(source);
}

}  // namespace zolvik::platform

#include "app/quit.h"

#include "state/controller.h"
#include "app/startup_steps.h"
#include "platform/shell.h"
#include "session/stop_on_quit.h"

namespace zolvik {
namespace {

constexpr const char* kTarget = "zolvik_desktop_lib";

bool busy(App& app) {
    auto ctl = app.controller();
    return ctl && phase_is_busy(ctl->current_phase());
}

// A failing stop must not keep the program from ending: what the finish did not send stays in the
// journal for the next start.
Task<void> stop_before_leaving(std::shared_ptr<Controller> ctl) {
    try {
        co_await stop_on_quit(std::move(ctl));
    } catch (...) {
        runtime::report_escape(kTarget, std::current_exception());
    }
}

}  // namespace

void handle_quit_request(const AppHandle& app) {
    if (!busy(*app)) {
        app->shell->exit(0);
        return;
    }
    // A second quit while the graceful one runs cuts it short.
    if (app->flags.quit_under_way.exchange(1) == 1) {
        app->shell->exit(0);
        return;
    }
    spawn(kTarget, quit_task(app, app->controller()));
}

Task<void> quit_task(AppHandle app, std::shared_ptr<Controller> ctl) {
    co_await stop_before_leaving(std::move(ctl));
    app->shell->exit(0);
}

Task<void> relaunch_task(AppHandle app, std::shared_ptr<Controller> ctl) {
    co_await stop_before_leaving(std::move(ctl));
    app->shell->restart();
}

Json quit_command(const AppHandle& app, const std::shared_ptr<Controller>&, const Json&) {
    handle_quit_request(app);
    return nullptr;
}

Json relaunch_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json&) {
    if (!phase_is_busy(ctl->current_phase())) {
        app->shell->restart();
        return nullptr;
    }
    if (app->flags.relaunch_under_way.exchange(1) == 1) return nullptr;
    spawn(kTarget, relaunch_task(app, ctl));
    return nullptr;
}

}  // namespace zolvik

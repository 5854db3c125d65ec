/*
 * Shows a short-lived notice in the controller's snapshot and clears it after a delay unless a
 * newer notice has replaced it. Each show increments a generation counter in the application
 * flags, and the delayed clear compares against that counter so an older timer never clears a
 * newer notice. While the phase is idle, the island window is created or hidden on the main
 * thread, because no phase keeps it up.
 */
#include "session/notices.h"

#include "state/controller.h"
#include "state/shell_windows.h"
#include "platform/shell.h"

namespace zolvik {
namespace {

constexpr auto kIdle = static_cast<std::uint8_t>(Phase::Idle);

}  // namespace

void show_notice(const std::shared_ptr<Controller>& ctl, const std::string& text, Millis duration) {
    auto& app = ctl->application();
    // `fetch_add` returns the old value, so adding 1 gives the generation that belongs to this
    // notice.
    auto g = app.flags.notice_generation.fetch_add(1) + 1;
    ctl->publish([&](Snapshot& s) { s.notice = text; });
    if (ctl->current_phase() == kIdle && app.shell) {
        // No phase keeps the island up while idle, so the notice brings it up itself.
        app.shell->run_on_main([handle = ctl->app()] { shell_windows(*handle).create_island(handle); });
    }
    spawn("zolvik_desktop_lib::session", clear_notice_later(ctl, duration, g));
}

Task<void> clear_notice_later(std::shared_ptr<Controller> ctl, Millis duration, std::uint64_t g) {
    co_await sleep_for(duration);
    // A later `show_notice` has incremented the counter by this point, so an older timer does
    // nothing here.
    if (ctl->application().flags.notice_generation.load() == g) clear_notice(*ctl);
}

void clear_notice(Controller& ctl) {
    ctl.publish([](Snapshot& s) { s.notice.reset(); });
    auto& app = ctl.application();
    if (ctl.current_phase() == kIdle && app.shell) {
        app.shell->run_on_main([handle = ctl.app()] { shell_windows(*handle).hide_island(handle); });
    }
}

}  // namespace zolvik

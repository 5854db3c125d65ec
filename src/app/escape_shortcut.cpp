/*
 * Registers or releases a global Escape shortcut. A press asks the running controller to cancel
 * its countdown by setting a cancel flag and waking whatever waits on it.
 */
#include "app/controller.h"
#include "app/indicators.h"
#include "platform/shell.h"

namespace zolvik {

void set_escape_armed(const AppHandle& app, bool armed) {
    auto& shell = *app->shell;
    if (!armed) {
        if (shell.is_shortcut_registered("Escape")) (void)shell.unregister_shortcut("Escape");
        return;
    }
    // The callback holds only a weak reference, so the registration never keeps the app alive, and
    // a press after teardown does nothing.
    std::weak_ptr<App> weak = app;
    (void)shell.register_shortcut("Escape", [weak](platform::ShortcutState state) {
        if (state != platform::ShortcutState::Pressed) return;
        auto strong = weak.lock();
        if (!strong) return;
        if (auto ctl = strong->controller()) {
            ctl->countdown_cancel.store(1, std::memory_order_release);
            ctl->countdown_wake.notify_waiters();
        }
    });
}

}  // namespace zolvik

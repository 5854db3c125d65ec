/*
 * Manages the two global shortcuts. The recording shortcut is registered or released by set-up and
 * the hotkey command, and its state is published into the snapshot. Esc is armed on demand to
 * cancel a countdown. Handlers hold the App weakly and act only on presses, and Esc hands its work
 * to a task. The recording shortcut registers through the main thread, waiting a bounded time when
 * called from another thread.
 */
#include <chrono>
#include <future>

#include <fmt/format.h>

#include "state/controller.h"
#include "app/indicators.h"
#include "app/shell_hooks.h"
#include "app/shortcuts.h"
#include "app/startup_steps.h"
#include "platform/shell.h"
#include "runtime/log.h"
#include "session/stop_triggers.h"
#include "session/session_commands.h"

namespace zolvik {
namespace {

constexpr const char* kHotkeyTarget = "zolvik_desktop_lib::hotkey";
// Bounds the wait for the main thread to carry out a registration, so a stalled loop cannot hang
// the caller.
constexpr auto kMainThreadAnswer = std::chrono::seconds(5);

void on_recording_press(const std::weak_ptr<App>& weak, platform::ShortcutState state) {
    if (state != platform::ShortcutState::Pressed) return;
    if (auto app = weak.lock()) on_recording_shortcut(app);
}

Task<void> escape_task(std::shared_ptr<Controller> ctl) {
    cancel_countdown(*ctl);
    co_return;
}

void on_escape_press(const std::weak_ptr<App>& weak, platform::ShortcutState state) {
    if (state != platform::ShortcutState::Pressed) return;
    auto app = weak.lock();
    if (!app) return;
    // The cancellation runs in a spawned task rather than inside the shortcut callback.
    if (auto ctl = app->controller()) spawn(kHotkeyTarget, escape_task(std::move(ctl)));
}

// Registers on the main thread, waiting for the answer when called from another one.
Result<void> register_on_main(platform::Shell& shell, std::string_view accelerator,
                              std::function<void(platform::ShortcutState)> handler) {
    // On the main thread the registration runs directly, because waiting on the future there would
    // block the loop that must run the queued work.
    if (shell.on_main_thread()) return shell.register_shortcut(accelerator, std::move(handler));
    // The promise is shared with the queued work, so it stays alive if the wait below gives up
    // first.
    auto answer = std::make_shared<std::promise<Result<void>>>();
    auto future = answer->get_future();
    // The accelerator is copied into a string because the view need not outlive this call.
    bool queued = shell.run_on_main([&shell, answer, keys = std::string(accelerator), handler = std::move(handler)] {
        answer->set_value(shell.register_shortcut(keys, handler));
    });
    if (!queued) return make_error("the event loop is gone");
    // After the wait runs out an error is returned, though the queued registration may still run
    // later.
    if (future.wait_for(kMainThreadAnswer) != std::future_status::ready)
        return make_error("the event loop did not answer");
    return future.get();
}

}  // namespace

std::string hotkey_taken_sentence() {
    return fmt::format(
        "{} is taken by another app, or the desktop won't allow it. Switch it off, or free it up and switch it on "
        "again.",
        kRecordingShortcutLabel);
}

void apply_recording_shortcut(const AppHandle& app, bool enabled) {
    std::optional<std::string> error;
    if (app->shell) {
        auto& shell = *app->shell;
        // Any existing registration is released first, so enabling twice leaves one registration.
        // A failed release is only logged.
        if (shell.is_shortcut_registered(kRecordingShortcut)) {
            if (auto released = shell.unregister_shortcut(kRecordingShortcut); !released)
                log::target(kHotkeyTarget)
                    ->warn("[zolvik/hotkey] could not release {}: {}", kRecordingShortcutLabel, released.error());
        }
        if (enabled) {
            std::weak_ptr<App> weak = app;
            auto registered = register_on_main(
                shell, kRecordingShortcut, [weak](platform::ShortcutState state) { on_recording_press(weak, state); });
            if (!registered) {
                log::target(kHotkeyTarget)
                    ->warn("[zolvik/hotkey] could not register {}: {}", kRecordingShortcutLabel, registered.error());
                // The sentence is published while `enabled` stays as requested.
                error = hotkey_taken_sentence();
            }
        }
    }
    auto ctl = app->controller();
    // Without a controller nothing is published, though the registration above has already
    // happened.
    if (!ctl) return;
    ctl->publish([&](Snapshot& s) {
        s.hotkey.enabled = enabled;
        s.hotkey.label = kRecordingShortcutLabel;
        s.hotkey.error = error;
    });
}

void set_escape_armed(const AppHandle& app, bool armed) {
    if (!app->shell) return;
    auto& shell = *app->shell;
    // Arming or disarming twice does nothing extra, because the current registration is checked
    // first. Unlike the recording shortcut, Esc registers on the calling thread.
    bool held = shell.is_shortcut_registered(kEscapeShortcut);
    if (!armed) {
        if (!held) return;
        if (auto released = shell.unregister_shortcut(kEscapeShortcut); !released)
            log::target(kHotkeyTarget)->warn("[zolvik/hotkey] could not give Esc back: {}", released.error());
        return;
    }
    if (held) return;
    std::weak_ptr<App> weak = app;
    auto registered =
        shell.register_shortcut(kEscapeShortcut, [weak](platform::ShortcutState state) { on_escape_press(weak, state); });
    if (!registered)
        log::target(kHotkeyTarget)->warn("[zolvik/hotkey] Esc will not cancel this countdown: {}", registered.error());
}

}  // namespace zolvik

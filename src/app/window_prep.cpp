#include "app/window_prep.h"

#include "platform/shell.h"
#include "runtime/log.h"
#include "state/app.h"

namespace zolvik {

void prepare_window(App& app, platform::Window& window) {
    window.set_level(kFloatingWindowLevel);
    window.set_collection_behavior(kFloatingCollectionBehavior);
    window.set_sharing_type(kSharingNone);
    window.set_hides_on_deactivate(false);
    // Not every display server can keep a window out of a capture; the window is used all the same. Where
    // one cannot (X11 never can), no window can, so a run says so once rather than at every window built.
    if (window.sharing_type() != kSharingNone && app.flags.sharing_refusal_logged.exchange(1) == 0) {
        log::target("zolvik_desktop_lib::mac::window")
            ->error("[zolvik/window] could not exclude a window from screen sharing");
    }
}

Result<FloatingWindow> find_or_build_floating_window(const std::shared_ptr<App>& app,
                                                    const platform::WindowOptions& options) {
    auto& shell = *app->shell;
    if (auto existing = shell.window(options.label)) return FloatingWindow{existing, false};
    auto built = shell.create_window(options);
    if (!built) return make_error(built.error());
    std::weak_ptr<platform::Window> weak = built.value();
    shell.run_on_main([app, weak] {
        if (auto window = weak.lock()) prepare_window(*app, *window);
    });
    return FloatingWindow{built.value(), true};
}

}  // namespace zolvik

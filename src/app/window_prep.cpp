#include "app/window_prep.h"

#include "platform/shell.h"
#include "runtime/log.h"

namespace zolvik {

void prepare_window(platform::Window& window) {
    window.set_level(kFloatingWindowLevel);
    window.set_collection_behavior(kFloatingCollectionBehavior);
    window.set_sharing_type(kSharingNone);
    window.set_hides_on_deactivate(false);
    // Not every display server can keep a window out of a capture; the window is used all the same.
    if (window.sharing_type() != kSharingNone) {
        log::target("zolvik_desktop_lib::mac::window")
            ->error("[zolvik/window] could not exclude a window from screen sharing");
    }
}

Result<FloatingWindow> find_or_build_floating_window(platform::Shell& shell, const platform::WindowOptions& options) {
    if (auto existing = shell.window(options.label)) return FloatingWindow{existing, false};
    auto built = shell.create_window(options);
    if (!built) return make_error(built.error());
    std::weak_ptr<platform::Window> weak = built.value();
    shell.run_on_main([weak] {
        if (auto window = weak.lock()) prepare_window(*window);
    });
    return FloatingWindow{built.value(), true};
}

}  // namespace zolvik

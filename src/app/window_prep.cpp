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

}  // namespace zolvik

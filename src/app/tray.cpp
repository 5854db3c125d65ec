/*
 * Swaps the tray icon's image to match the phase. Only the idle image is marked as a template, and
 * any failure stops quietly.
 */
#include "app/indicators.h"
#include "app/tray_images.h"
#include "platform/shell.h"

namespace zolvik {

void set_tray_phase(App& app, bool busy) {
    if (!app.shell) return;
    auto icon = app.shell->tray("zolvik");
    if (!icon) return;
    if (!icon->set_image_png(tray_image_png(busy))) return;
    (void)icon->set_template(!busy);
}

}  // namespace zolvik

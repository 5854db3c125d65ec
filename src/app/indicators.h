#pragma once

#include "state/app.h"

namespace zolvik {

// The native indicators that follow the phase. Each runs on the main thread unless said otherwise.

//! Registers (true) or releases (false) the global Escape shortcut that cancels a countdown.
void set_escape_armed(const AppHandle& app, bool armed);

//! Sets the tray icon's image for a busy or idle phase (any thread: the tray handle queues its calls).
void set_tray_phase(App& app, bool busy);

//! Makes sure the island exists; places and shows it when it is not visible.
void create_island(const AppHandle& app);
//! Destroys the island window.
void hide_island(const AppHandle& app);
//! Lets mouse events pass through the island (while finishing).
void set_island_click_through(const AppHandle& app, bool through);

}  // namespace zolvik

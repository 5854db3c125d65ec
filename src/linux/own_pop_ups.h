#pragma once

typedef struct _GtkWidget GtkWidget;

namespace zolvik::platform {

//! A pop-up of this program (a page's <select> list, a menu) takes the keyboard while it is open, so
//! the window it belongs to reports a focus loss although X still gives that window the focus. Answers
//! such a pop-up when that is why `toplevel` lost the focus, or null when the focus went elsewhere.
GtkWidget* own_pop_up_holding_focus(GtkWidget* toplevel);

//! Whether X gives the keyboard focus to `toplevel` or to a window inside it.
bool holds_x_focus(GtkWidget* toplevel);

}  // namespace zolvik::platform

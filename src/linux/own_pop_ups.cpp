/*
 * Tells whether a toplevel lost the keyboard focus only to one of the program's own pop-ups.
 * holds_x_focus asks X for the focus window and walks up its parents, looking for the toplevel's X
 * window. own_pop_up_holding_focus runs only when that check succeeds, and then scans GTK's
 * toplevels for a mapped pop-up window that is not a tooltip.
 */
#include "linux/own_pop_ups.h"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>

namespace zolvik::platform {

bool holds_x_focus(GtkWidget* toplevel) {
    GdkWindow* native = toplevel ? gtk_widget_get_window(toplevel) : nullptr;
    // A null toplevel, a toplevel without a native window, or a window that is not an X11 window
    // all answer false.
    if (!native || !GDK_IS_X11_WINDOW(native)) return false;
    Display* display = GDK_WINDOW_XDISPLAY(native);
    const ::Window ours = GDK_WINDOW_XID(native);
    ::Window focus = 0;
    int revert = 0;
    // The focus window or one of its parents may disappear during the walk. The trap swallows the
    // resulting X errors instead of letting them reach GDK's error handler.
    gdk_x11_display_error_trap_push(gdk_window_get_display(native));
    XGetInputFocus(display, &focus, &revert);
    // GDK may give the focus to a child of the toplevel; a window manager's frame is its parent.
    bool inside = false;
    // None and PointerRoot name no particular window, so the walk ends with false.
    while (focus != None && focus != PointerRoot) {
        if (focus == ours) {
            inside = true;
            break;
        }
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, focus, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        // The walk stops at a child of the root, so it only climbs through the focus window's
        // ancestors.
        if (parent == root) break;
        focus = parent;
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(native));
    return inside;
}

GtkWidget* own_pop_up_holding_focus(GtkWidget* toplevel) {
    // When X gives the focus elsewhere, no pop-up of this program is the cause.
    if (!holds_x_focus(toplevel)) return nullptr;
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it && !found; it = it->next) {
        auto* window = GTK_WINDOW(it->data);
        if (gtk_window_get_window_type(window) != GTK_WINDOW_POPUP) continue;
        if (gtk_window_get_type_hint(window) == GDK_WINDOW_TYPE_HINT_TOOLTIP) continue;
        // The first mapped match in the list's order is returned.
        if (gtk_widget_get_mapped(GTK_WIDGET(window))) found = GTK_WIDGET(window);
    }
    // Only the list itself is freed. The windows in it are not owned by the list.
    g_list_free(windows);
    return found;
}

}  // namespace zolvik::platform

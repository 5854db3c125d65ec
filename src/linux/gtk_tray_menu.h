#pragma once

#include "platform/shell.h"

typedef struct _GtkWidget GtkWidget;

namespace zolvik::platform {

//! The tray's one-item menu as a GTK menu, with the accelerator shown when GTK can read its text;
//! `chosen(data)` runs when the item is activated. Nothing when the options name no item. The caller owns
//! the returned reference (gtk_widget_destroy, then g_object_unref).
GtkWidget* build_tray_menu(const TrayOptions& options, void (*chosen)(void* data), void* data);

}  // namespace zolvik::platform

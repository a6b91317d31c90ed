#pragma once
// The desktop window on Linux: GtkShellHost, the ShellHost of the product.
//
//   gtk_shell_host.h  the GTK main loop as the UI thread, "run on the UI
//                     thread and wait" that fails at once once quitting
//                     began, native file dialogs, the clipboard, display
//                     bounds, the user's browser, the tray.
//   gtk_window.h      one undecorated GtkWindow holding a WebKitWebView:
//                     the page from qorv://app/ (a secure scheme answered
//                     from the page's asset table with its CSP), the page's
//                     carrier (script messages named "qorv" in, the page's
//                     window.__qorv.recv out) into BridgeCore, navigation
//                     locked to our scheme, file drops, move and resize
//                     drags for the page's own title bar and edges.
//   gtk_tray.h        the tray icon and menu (libayatana-appindicator3),
//                     and whether any tray host is on the session bus.
//   embedded_page.h   the built-in page as a PageSource.
//   app_icon.h        the icon, and its copy for notifications.
//
// Ownership: the entry creates the host on its main thread (which becomes
// the UI thread) before the bridge, runs it, and destroys it after the
// bridge is shut down. Windows are shared between the entry (the window
// slot) and the host; their widgets live on the UI thread.
//
// Threads: GTK runs only on the UI thread; everything that touches a widget
// is marshalled there with the host's Post/RunOnUiSync.

#include "shell/gtk/app_icon.h"
#include "shell/gtk/embedded_page.h"
#include "shell/gtk/gtk_shell_host.h"
#include "shell/gtk/gtk_tray.h"
#include "shell/gtk/gtk_window.h"

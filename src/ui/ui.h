#pragma once
// The window's backend: everything the web page reaches, and the one way
// it reaches it.
//
//   bindings.json         the manifest: every bound method once (App's 61
//                         and the shell builtins), with parameter and result
//                         types and the events both ways. The C++ registry
//                         (gen_bindings.py, at build time) and the page's
//                         TypeScript table are generated from it.
//   App (app.h)           the service the page calls; forwards to the
//                         DownloadManager, opens native dialogs, sizes the
//                         window, checks for updates, answers file icons.
//   BridgeCore            registry, per-argument decoding, {message, cause}
//   (bridge_core.h)       errors, panics, one pool thread per call (bounded),
//                         events to the current window, the page's events
//                         to their listeners, the carriers' message protocol.
//   ShellHost             what the backend needs of the desktop shell;
//   (shell_host.h)        ScriptedShellHost is one without a display.
//   ShellBuiltins         window buttons, clipboard, browser, quit.
//   UpdateChecker,        the once-per-process update check and the
//   IconService           (empty) file icons.
//   external_source.h     magnet links and .torrent paths from outside the
//                         window (launch arguments, a second launch, an
//                         opened file or URL), checked; dropped_files.h the
//                         same for files dropped on the window.
//   LaunchBroker          the queue of those sources on their way to the
//   (launch_broker.h)     page, one delivery at a time until confirmed;
//   ActivationController  a bring-to-front request kept until the window
//                         code can act; external_source_events.h ties both
//                         to the bridge's events and to a second launch.
//
// Ownership: the desktop entry owns, in this order, the shell host, the
// DownloadManager, App, ShellBuiltins and the BridgeCore built over their
// registry; it shuts the bridge down (joining its call threads) before it
// destroys App and the manager. Carriers (the GTK window's script messages,
// the test carrier's WebSocket) own their sessions.
//
// Threads: carriers call BridgeCore from their own threads; every call and
// every page event runs on a pool thread of its own; window operations are
// marshalled onto the shell's UI thread; events are sent on the thread of
// whoever emits them.

#include "ui/activation_controller.h"
#include "ui/app.h"
#include "ui/app_bindings.h"
#include "ui/bridge_core.h"
#include "ui/dropped_files.h"
#include "ui/external_source.h"
#include "ui/external_source_events.h"
#include "ui/launch_broker.h"
#include "ui/scripted_shell_host.h"
#include "ui/shell_builtins.h"
#include "ui/shell_host.h"
#include "ui/update_check.h"

#pragma once
// The desktop application in its GTK/WebKitGTK window (GtkShellHost): the
// first instance's road once the hand-over found no running one. It takes
// the program's locks, opens the display, runs GuiApplication's start-up
// against the host, shows the tray, and runs the GTK main loop until the
// application quits (the tray's "退出", closing the window while
// close_to_tray is off, Application.Quit, or SIGINT/SIGTERM); the manager
// is shut down once, inside the host's quit hook.
//
// Built only with the GTK shell (QORV_BUILD_GTK_SHELL).
// Runs on the main thread, which becomes the UI thread; the stop signals
// must be blocked before it is called.

#include <memory>

#include "app/desktop_launch.h"
#include "app/gui_startup.h"

namespace qorv::app {

// The exit status: 0 after a normal run or when another instance holds the
// locks; 1 when no display can be opened or the start-up fails.
int RunGtkDesktop(GuiLaunch launch, std::unique_ptr<DesktopLaunch> front);

}  // namespace qorv::app

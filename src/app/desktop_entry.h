#pragma once
// The desktop road of the entry (every launch without --cli): the launch's
// first steps and the hand-over (DesktopLaunch), so that a second launch
// ends in its first instance before anything needs a window; then, for the
// first instance, the desktop application under the test carrier when
// --ui-test-bridge was given, else in its GTK window (gtk_desktop.h). A
// build without the GTK shell says so and ends instead.
//
// Runs on the main thread; the stop signals must be blocked before it is
// called (the hand-over listener starts a thread).

#include <string_view>

#include "app/gui_startup.h"
#include "shell/handover.h"

namespace qorv::app {

// The exit status. `ui_test_bridge` is the carrier's address (empty: the
// switch was not given).
int RunDesktop(GuiLaunch launch, const shell::LaunchHandover& handover, std::string_view ui_test_bridge);

}  // namespace qorv::app

#pragma once
// qorv --ui-test-bridge=127.0.0.1:0: the desktop application as the
// window runs it (GuiApplication), with TestShellHost for a shell and the
// loopback carrier for the page, so that a headless browser can drive the
// real backend end to end. For tests only: an explicit switch, never a
// setting, and not in the usage text.
//
// The page's URL, with the launch token in its fragment, is the one line
// printed on standard output before the log capture starts; it reaches
// neither app_log nor the log file.
//
// Runs on the main thread until the page quits (Application.Quit, or the
// window closing while close_to_tray is off) or SIGINT/SIGTERM arrives.
#include <memory>
#include <string_view>

#include "app/gui_startup.h"

namespace qorv::app {

// Whether an argument is the switch; gives the address after '='.
bool IsUITestBridgeSwitch(std::string_view arg, std::string_view* listen);

// The exit status. `listen` has been checked (ParseUITestBridgeListen);
// `front` is the launch's first steps, already past the
// hand-over (this is the first instance).
int RunUITestBridge(std::string_view listen, GuiLaunch launch, std::unique_ptr<DesktopLaunch> front);

}  // namespace qorv::app

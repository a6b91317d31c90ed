/*
 * Settles how a desktop launch ends: status 2 for an unusable bridge address, the running
 * instance's status once that has answered, otherwise the status of the carrier or window run
 * here.
 */
#include "app/desktop_entry.h"

#include <cstdio>

#include "app/ui_test_mode.h"
#if QORV_HAVE_GTK_SHELL
#include "app/gtk_desktop.h"
#endif
#include "ui/ui_test_carrier.h"

namespace qorv::app {

int RunDesktop(GuiLaunch launch, const shell::LaunchHandover& handover, std::string_view ui_test_bridge) {
  if (!ui_test_bridge.empty()) {
    // A bad address is this launch's own mistake: never hand it over.
    if (auto parsed = ui::ParseUITestBridgeListen(ui_test_bridge); !parsed) {
      std::fprintf(stderr, "qorv: %s\n", parsed.error().Message().c_str());
      return 2;
    }
  }
  // Begin reads launch.args and launch.cwd while launch is still whole; both roads below move it
  // away.
  auto front = DesktopLaunch::Begin(launch.args, launch.cwd, handover);
  if (auto code = front->HandedOver()) return *code;
  if (!ui_test_bridge.empty()) return RunUITestBridge(ui_test_bridge, std::move(launch), std::move(front));
#if QORV_HAVE_GTK_SHELL
  return RunGtkDesktop(std::move(launch), std::move(front));
#else
  std::fputs("qorv: the desktop window is not available in this build; start it with --cli\n", stderr);
  return 2;
#endif
}

}  // namespace qorv::app

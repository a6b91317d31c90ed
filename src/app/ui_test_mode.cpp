/*
 * Runs the desktop application against a test shell host, with a carrier serving the page in place
 * of a window. Both locks come first, then the start-up, which makes the carrier midway, then the
 * run loop, and last the shutdown, page before application. The locks are the first locals, so
 * they are released after the application and host are gone.
 */
#include "app/ui_test_mode.h"

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "app/cli_mode.h"
#include "app/stop_signal_watcher.h"
#include "base/logger.h"
#include "config/data_dir.h"
#include "shell/freedesktop_notifications.h"
#include "shell/single_instance.h"
#include "ui/test_shell_host.h"
#include "ui/ui_test_carrier.h"

namespace qorv::app {

// A match sets `listen` to a view into `arg`, not a copy; otherwise `listen` is untouched, so a
// scan over several arguments keeps an earlier find.
bool IsUITestBridgeSwitch(std::string_view arg, std::string_view* listen) {
  if (!arg.starts_with(ui::kUITestBridgeSwitch)) return false;
  if (listen != nullptr) *listen = arg.substr(ui::kUITestBridgeSwitch.size());
  return true;
}

int RunUITestBridge(std::string_view listen, GuiLaunch launch, std::unique_ptr<DesktopLaunch> front) {
  // The same locks as any instance: a test run must never share a data
  // folder with a running one.
  auto lock = shell::TryLock("singleton", false);
  if (!lock) {
    Logf("[Main] 已有 CLI 或其他 Qorv 实例占用运行资源，GUI 启动已取消");
    return 0;
  }
  auto data_lock = shell::LockDataFolder(config::DataDir());
  if (!data_lock) {
    Logf("[Main] 已有 CLI 或其他 Qorv 实例占用运行资源，GUI 启动已取消");
    return 0;
  }

  ui::TestShellHost host;
  std::unique_ptr<ui::UITestCarrier> carrier;

  GuiApplication::Options options;
  options.launch = std::move(launch);
  options.notifications = std::make_shared<shell::FreedesktopNotificationService>();
  options.extra_bindings = [&host](ui::BindingTable& table) { return ui::AddTestShellBindings(host, table); };
  // The carrier needs the bridge, which exists only once Start is under way.
  options.before_log_capture = [&](GuiApplication& gui) -> Status {
    ui::UITestCarrier::Hooks hooks;
    hooks.on_page_open = [&gui](const std::shared_ptr<ui::BridgeSession>& s) { gui.OnPageOpen(s); };
    hooks.on_page_closed = [&gui](const std::shared_ptr<ui::BridgeSession>& s) { gui.OnPageClosed(s); };
    carrier = std::make_unique<ui::UITestCarrier>(gui.Bridge(), std::move(hooks));
    if (auto st = carrier->Start(listen); !st) return st;
    // The one line the harness reads; printed before the capture starts.
    const std::string line = carrier->URL() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return Ok();
  };

  auto gui = GuiApplication::Start(host, std::move(options), std::move(front));
  // `carrier` is still null when Start failed before its before_log_capture step.
  if (!gui) {
    if (carrier) carrier->Close();
    std::fprintf(stderr, "qorv: %s\n", gui.error().Message().c_str());
    return 1;
  }
  // Set before the watcher starts, since a stop signal already pending makes it call Quit at once.
  host.SetQuitHook([&] { (*gui)->OnQuit(); });
  host.SetSecondLaunchHandler(
      [&](std::vector<std::string> argv, std::string cwd) { (*gui)->OnSecondLaunch(argv, cwd); });
  {
    // The inner scope joins the watcher's thread before the carrier and application are torn down.
    StopSignalWatcher watcher(host);
    host.Run();
  }
  // The page goes first: nothing may call into the bridge while it stops.
  carrier->Close();
  (*gui)->Finish();
  return 0;
}

}  // namespace qorv::app

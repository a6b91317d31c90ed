// Qorv's entry point: scans the command line for its switches and takes
// the headless road, or the desktop application: in its GTK window, or
// under the test carrier (--ui-test-bridge, for end-to-end tests).
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>

#include "app/cli_mode.h"
#include "app/desktop_entry.h"
#include "app/open_file_limit.h"
#include "app/ui_test_mode.h"
#include "base/logger.h"
#include "config/data_dir.h"
#include "manager/log_capture.h"
#include "shell/handover.h"
#include "shell/single_instance.h"

namespace {

struct Switches {
  bool cli = false;
  bool autostart = false;
  bool debug = false;
  bool debug_takeover_filter_rules = false;
  bool help = false;
  std::string_view ui_test_bridge;  // the address, when the switch is given
};

Switches scanSwitches(int argc, char** argv) {
  Switches s;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--cli") s.cli = true;
    if (a == "--autostart") s.autostart = true;
    if (a == "--debug") s.debug = true;
    if (a == "--debug-takeover-filter-rules") s.debug_takeover_filter_rules = true;
    if (a == "--help" || a == "-h") s.help = true;
    qorv::app::IsUITestBridgeSwitch(a, &s.ui_test_bridge);
  }
  return s;
}

constexpr const char* kUsage =
    "Usage: qorv [--autostart] [magnet:?... | FILE.torrent]\n"
    "       qorv --cli\n"
    "\n"
    "  (no --cli)   open the desktop window (needs DISPLAY or WAYLAND_DISPLAY);\n"
    "               a link or .torrent file given while one runs goes to it\n"
    "  --autostart  start in the tray, without the window, unless a link is given\n"
    "  --cli        run headless as a download service driven over the aria2\n"
    "               JSON-RPC interface (enable it in the settings file first)\n";

}  // namespace

int main(int argc, char** argv) {
  // A peer or a log pipe that goes away must surface as EPIPE on that one
  // write, never end the whole service.
  std::signal(SIGPIPE, SIG_IGN);
  Switches sw = scanSwitches(argc, argv);
  if (sw.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!sw.cli) {
    // Before any thread starts (the hand-over listener's included): the
    // stop signals wait for the watcher.
    qorv::app::BlockCLIStopSignals();
    if (auto limit = qorv::app::RaiseOpenFileLimit(); !limit) {
      qorv::Logf("[Main] 无法提高打开文件数上限: {}", limit.error());
    }
    qorv::app::GuiLaunch launch{.autostart = sw.autostart,
                                .debug = sw.debug,
                                .debug_takeover_filter_rules = sw.debug_takeover_filter_rules,
                                .args = {},
                                .cwd = {}};
    for (int i = 1; i < argc; ++i) {
      if (!qorv::app::IsUITestBridgeSwitch(argv[i], nullptr)) launch.args.emplace_back(argv[i]);
    }
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) launch.cwd = cwd;
    // The process's one log capture (manager/log_capture.h): the desktop
    // manager starts it with its run context; it ends here, after the
    // application and its manager are gone, with the streams put back and
    // its reader thread joined.
    qorv::manager::ProcessLogCapture log_capture;
    // A launch made by the desktop for a magnet link or a .torrent file
    // ends there, in the running instance.
    const int code = qorv::app::RunDesktop(std::move(launch), qorv::shell::CurrentLaunch(argc, argv), sw.ui_test_bridge);
    if (code == 2 && sw.ui_test_bridge.empty()) std::fputs(kUsage, stderr);
    return code;
  }
  // Before the lock's thread or any other starts (see BlockCLIStopSignals).
  qorv::app::BlockCLIStopSignals();
  // The soft limit on descriptors is raised to the hard one before any
  // connection or file is opened; without it a busy service runs out.
  if (auto limit = qorv::app::RaiseOpenFileLimit(); !limit) {
    qorv::Logf("[CLI] 无法提高打开文件数上限: {}", limit.error());
  }
  // The locks keep two instances from sharing the settings file, the task
  // database and the servers' ports; both are held until the process ends.
  // The runtime-folder lock carries the wake-up socket; the data-folder
  // lock is taken before anything in that folder is opened, and holds even
  // between processes that see different runtime folders.
  //
  // Only a lock held by another process means another instance; a lock
  // file that cannot be made (a missing or foreign runtime folder) is
  // reported as it is.
  auto lock = qorv::shell::TryLock("singleton", false);
  if (!lock) {
    if (lock.error().Is(qorv::shell::ErrAlreadyRunning)) {
      qorv::Logf("[CLI] 已有 Qorv 实例正在运行，CLI 模式不支持多开");
    } else {
      qorv::Logf("[CLI] 无法获取单实例锁: {}", lock.error());
    }
    return 1;
  }
  auto data_lock = qorv::shell::LockDataFolder(qorv::config::DataDir());
  if (!data_lock) {
    if (data_lock.error().Is(qorv::shell::ErrAlreadyRunning)) {
      qorv::Logf("[CLI] 已有 Qorv 实例正在运行，CLI 模式不支持多开");
    } else {
      qorv::Logf("[CLI] 无法锁定数据目录: {}", data_lock.error());
    }
    return 1;
  }
  // runCLIMode has already printed why it failed.
  return qorv::app::runCLIMode() ? 0 : 1;
}

#include "app/gtk_desktop.h"

#include <cstdio>

#include "app/stop_signal_watcher.h"
#include "base/logger.h"
#include "config/data_dir.h"
#include "shell/freedesktop_notifications.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/single_instance.h"

namespace qorv::app {

namespace {
constexpr const char* kTrayTooltip = "Ondrel Download Manager";

// Another process holds a lock: as a rule a headless instance, since a
// second desktop launch was handed over before this.
int lockRefused(const Error& e) {
  if (e.Is(shell::ErrAlreadyRunning)) {
    Logf("[Main] 已有 CLI 或其他 Qorv 实例占用运行资源，GUI 启动已取消");
    return 0;
  }
  Logf("[Main] 无法获取单实例锁: {}", e);
  return 1;
}
}  // namespace

int RunGtkDesktop(GuiLaunch launch, std::unique_ptr<DesktopLaunch> front) {
  shell::gtk::GtkShellHost::Options host_options;
  host_options.page = shell::gtk::EmbeddedPage();
  // The page's own small preferences (theme, list or grid) last between runs.
  host_options.page_data_dir = config::DataDir() + "/webview";
  auto created = shell::gtk::GtkShellHost::Create(std::move(host_options));
  if (!created) {
    std::fprintf(stderr, "qorv: %s; without a display, run the headless service with --cli\n",
                 created.error().Message().c_str());
    return 1;
  }
  shell::gtk::GtkShellHost& host = **created;

  // Both held until the process ends.
  auto lock = shell::TryLock("singleton", false);
  if (!lock) return lockRefused(lock.error());
  auto data_lock = shell::LockDataFolder(config::DataDir());
  if (!data_lock) return lockRefused(data_lock.error());

  // The same file serves notifications and the tray icon.
  const Result<std::string> icon = shell::gtk::WriteNotificationIcon();
  GuiApplication::Options options;
  options.launch = std::move(launch);
  options.notifications = std::make_shared<shell::FreedesktopNotificationService>();
  options.notification_icon = [&icon] { return icon; };
  // The window created at start-up joins the bridge on its page's first
  // message; set before it, so nothing the page sends is lost.
  options.before_log_capture = [&host](GuiApplication& gui) -> Status {
    host.SetBridge(&gui.Bridge());
    return Ok();
  };
  auto gui = GuiApplication::Start(host, std::move(options), std::move(front));
  if (!gui) {
    host.SetBridge(nullptr);
    std::fprintf(stderr, "qorv: %s\n", gui.error().Message().c_str());
    return 1;
  }
  host.SetQuitHook([&] { (*gui)->OnQuit(); });

  shell::gtk::TrayOptions tray;
  tray.id = "qorv";
  tray.icon = icon ? *icon : std::string(shell::gtk::kAppIconName);
  tray.tooltip = kTrayTooltip;
  for (auto& item : (*gui)->TrayMenu()) tray.items.push_back({std::move(item.label), std::move(item.activate)});
  if (auto st = host.ShowTray(tray); !st) Logf("[Main] 托盘图标创建失败: {}", st.error());

  {
    StopSignalWatcher watcher(host);
    host.Run();
  }
  // Run closed the windows: nothing calls into the bridge any more.
  (*gui)->Finish();
  host.SetBridge(nullptr);
  return 0;
}

}  // namespace qorv::app

#include "app/gui_startup.h"

#include <algorithm>
#include <chrono>

#include "app/debug_data.h"
#include "app/remote_servers.h"
#include "base/context.h"
#include "base/logger.h"
#include "config/settings_manager.h"
#include "manager/download_manager.h"
#include "manager/notification_service.h"
#include "remote/ext_api_server.h"
#include "ui/app_bindings.h"
#include "ui/external_source_events.h"

namespace qorv::app {

namespace {
// Requests that arrive together (a second launch, an opened file, a
// notification click) collapse into one bring-to-front.
constexpr std::chrono::milliseconds kActivationMerge{50};
constexpr ui::Size kFallbackWindowSize{1000, 700};
constexpr int kPanelReserve = 60;
}  // namespace

ui::Size StartupWindowSize(int64_t ui_scale, const Result<std::vector<ui::Rect>>& displays) {
  const int64_t percent = ui_scale < 50 || ui_scale > 200 ? 100 : ui_scale;
  auto scaled = [&](int v) { return static_cast<int>(static_cast<int64_t>(v) * percent / 100); };
  if (!displays || displays->empty() || displays->front().width <= 0 || displays->front().height <= 0) {
    return {scaled(kFallbackWindowSize.width), scaled(kFallbackWindowSize.height)};
  }
  const ui::Rect& main = displays->front();
  return {std::min(scaled(1280), main.width), std::min(scaled(720), main.height - kPanelReserve)};
}

GuiApplication::GuiApplication(ui::ShellHost& host, Options options, std::unique_ptr<DesktopLaunch> launch)
    : host_(host), options_(std::move(options)), launch_(std::move(launch)) {
  if (!launch_) launch_ = DesktopLaunch::WithoutHandover(options_.launch.args, options_.launch.cwd);
}

Result<std::unique_ptr<GuiApplication>> GuiApplication::Start(ui::ShellHost& host, Options options,
                                                              std::unique_ptr<DesktopLaunch> launch) {
  std::unique_ptr<GuiApplication> gui(new GuiApplication(host, std::move(options), std::move(launch)));
  if (auto st = gui->start(); !st) {
    gui->Finish();
    return Fail(st.error());
  }
  return gui;
}

GuiApplication::~GuiApplication() { Finish(); }

Status GuiApplication::start() {
  createManager();
  if (auto st = createBridge(); !st) return st;
  installShellNotifications();
  if (options_.launch.debug) injectDebugTasks(*manager_, kDebugTaskCount);
  if (options_.launch.debug_takeover_filter_rules) injectDebugTakeoverFilterRules(*manager_);
  window_size_ = StartupWindowSize(manager_->GetSettings().UIScale, host_.Displays());
  if (extension_api_ != nullptr) {
    extension_api_->SetDirectoryPicker([this] { return app_->SelectDirectory(); });
  }

  if (options_.before_log_capture) {
    if (auto st = options_.before_log_capture(*this); !st) return st;
  }
  manager_->SetContext(Context::Background());
  app_->OnStartup();

  startNativeNotifications();
  connectWindowHooks();
  openFirstWindow();
  return Ok();
}

void GuiApplication::createManager() {
  manager::DownloadManagerOptions mopts;
  mopts.data_dir = options_.data_dir;
  mopts.capture_process_output = options_.capture_process_output;
  InstallRemoteServers(mopts, &extension_api_);
  manager_ = manager::DownloadManager::Create(std::move(mopts));
}

Status GuiApplication::createBridge() {
  app_ = std::make_unique<ui::App>(*manager_);
  builtins_ = std::make_unique<ui::ShellBuiltins>(host_, app_->MainWindow());
  ui::BindingTable table;
  if (auto st = ui::AddAppBindings(*app_, table); !st) return st;
  if (auto st = ui::AddShellBuiltins(*builtins_, table); !st) return st;
  if (options_.extra_bindings) {
    if (auto st = options_.extra_bindings(table); !st) return st;
  }
  bridge_ = std::make_unique<ui::BridgeCore>(std::move(table));
  // Before any page connects: a page's first "ready" must reach the broker.
  ui::ConnectExternalSourceEvents(*bridge_, launch_->Broker());
  return Ok();
}

void GuiApplication::installShellNotifications() {
  if (options_.notifications) manager_->SetNotificationService(options_.notifications);
  if (options_.notification_icon) {
    if (auto icon = options_.notification_icon(); icon) {
      manager_->SetNotificationIcon(*icon);
    } else {
      Logf("[Main] 提取通知图标到临时目录失败: {}", icon.error());
    }
  }
}

void GuiApplication::startNativeNotifications() {
  if (auto st = initializeNativeNotificationService(options_.platform, options_.notifications); !st) {
    Logf("[Notify] native notification service is unavailable: {}", st.error());
    manager_->SetNotificationService(nullptr);
    options_.notifications = nullptr;
  }
  if (!options_.notifications) return;
  // The permission is asked on a thread of its own: a platform prompt
  // must not hold up the start-up.
  std::lock_guard lock(threads_mu_);
  threads_.emplace_back([notifications = options_.notifications] {
    try {
      if (auto ok = notifications->CheckNotificationAuthorization(); ok && !*ok) {
        (void)notifications->RequestNotificationAuthorization();
      }
    } catch (const std::exception& e) {
      Logf("[Notify] notification authorization initialization panic: {}", e.what());
    }
  });
}

void GuiApplication::connectWindowHooks() {
  app_->SetApplication(&host_);
  // A second launch that arrived while this start-up ran brings the window
  // up now; its source waits in the broker for the page's "ready".
  launch_->Activation().SetHandler([this] { ActivateMainWindow(); });
  launch_->Broker().SetEmitter(ui::OpenBTSourceEmitter(*bridge_));
  manager_->SetEventEmitter([this](const std::string& name, const Json& payload) {
    if (app_->MainWindow().Get()) (void)bridge_->Emit(name, payload);
  });
  manager_->SetOnGlobalStatusUpdate([](auto&&...) {});
  app_->SetEnsureMainWindow([this] { return EnsureMainWindow(); });
  manager_->SetOnActivate([this] { (void)EnsureMainWindow(); });
}

void GuiApplication::openFirstWindow() {
  // A launch at login that carries a source opens the window to show it.
  if (options_.launch.autostart && !launch_->HasSource()) {
    Logf("[Main] 当前为自动启动模式，初始不创建主窗口");
  } else {
    (void)host_.RunOnUiSync([this] { createMainWindow(false); });
  }
}

void GuiApplication::createMainWindow(bool hidden) {
  if (app_->MainWindow().Get() || creating_window_) return;
  creating_window_ = true;
  ui::WindowOptions wopts;
  wopts.title = std::string(kWindowTitle);
  wopts.size = window_size_;
  wopts.hidden = hidden;
  std::shared_ptr<ui::WindowRef> window = host_.CreateWindow(wopts);
  window->OnFilesDropped(ui_work_.Guard([this](std::vector<std::string> paths) {
    ui::EmitDroppedFiles(*bridge_, paths);
  }));
  // Once finished, a close is let through: nothing is left to hide to the tray.
  window->OnClosing(ui_work_.GuardOr(true, [this] { return onClosing(); }));
  app_->MainWindow().Set(std::move(window));
  creating_window_ = false;
}

void GuiApplication::showMainWindow() {
  if (!app_->MainWindow().Get()) createMainWindow(true);
  if (auto window = app_->MainWindow().Get()) {
    if (std::string token = launch_->TakeActivationToken(); !token.empty()) window->SetActivationToken(token);
    window->Show();
    window->Present();
  }
}

bool GuiApplication::onClosing() {
  const config::AppSettings s = manager_->GetSettings();
  if (!s.CloseToTray) {
    host_.Quit();
    return true;
  }
  if (s.ReleaseMemoryOnTray) {
    // The page is unloaded; events are dropped until a new window exists,
    // and a source handed to it but not confirmed goes back to the queue.
    launch_->Broker().SetReady(false);
    app_->MainWindow().Set(nullptr);
    bridge_->SetWindow(nullptr);
    return true;
  }
  if (auto window = app_->MainWindow().Get()) window->Hide();
  return false;
}

std::vector<GuiApplication::MenuItem> GuiApplication::TrayMenu() {
  return {
      {"显示主界面", [this] { ActivateMainWindow(); }},
      {"全部开始", [this] { runInBackground([this] { manager_->StartAllTasks(); }); }},
      {"全部暂停",
       [this] {
         runInBackground([this] {
           if (auto st = manager_->PauseAllTasks(); !st) Logf("[Main] 全部暂停失败: {}", st.error());
         });
       }},
      {"", nullptr},
      {"退出", [this] { host_.Quit(); }},
  };
}

void GuiApplication::runInBackground(std::function<void()> fn) {
  std::lock_guard lock(threads_mu_);
  if (finished_) return;
  threads_.emplace_back(std::move(fn));
}

void GuiApplication::ActivateMainWindow() {
  bool expected = false;
  if (!activation_pending_.compare_exchange_strong(expected, true)) return;
  std::lock_guard lock(threads_mu_);
  if (finished_) {
    activation_pending_ = false;
    return;
  }
  threads_.emplace_back([this] {
    std::this_thread::sleep_for(kActivationMerge);
    try {
      (void)host_.RunOnUiSync([this] { showMainWindow(); });
    } catch (...) {
    }
    activation_pending_ = false;
  });
}

bool GuiApplication::EnsureMainWindow() {
  bool missing = true;
  if (auto window = app_->MainWindow().Get()) {
    (void)host_.RunOnUiSync([&] { missing = !window->IsVisible() || window->IsMinimized(); });
  }
  ActivateMainWindow();
  return missing;
}

void GuiApplication::OnSecondLaunch(const std::vector<std::string>& argv, const std::string& cwd) {
  launch_->OnSecondLaunch(argv, cwd);
}

void GuiApplication::OnOpened(const std::string& file_or_url) {
  // The desktop gives no working folder with these; a relative path falls
  // back to this process's own.
  if (ui::HandleExternalBTArgs(launch_->Broker(), {file_or_url}, "")) launch_->Activation().Request();
}

void GuiApplication::OnPageOpen(const std::shared_ptr<ui::BridgeSession>& session) {
  bridge_->SetWindow(session);
  // A page that connects after the window was released is a new window.
  if (!app_->MainWindow().Get()) host_.Post(ui_work_.Guard([this] { createMainWindow(false); }));
}

void GuiApplication::OnPageClosed(const std::shared_ptr<ui::BridgeSession>& session) {
  // Whatever the closing rules do with the window, this page confirms
  // nothing any more.
  launch_->Broker().SetReady(false);
  host_.Post(ui_work_.Guard([this] {
    if (auto window = app_->MainWindow().Get()) window->Close();
  }));
}

void GuiApplication::shutdownOnce(std::string_view failure_prefix) {
  if (!manager_ || shut_down_.exchange(true)) return;
  if (auto st = manager_->Shutdown(); !st) Logf("{}{}", failure_prefix, st.error());
}

void GuiApplication::OnQuit() { shutdownOnce("[Main] 退出钩子未能关闭下载管理器: "); }

void GuiApplication::Finish() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mu_);
    if (finished_) return;
    finished_ = true;
    threads.swap(threads_);
  }
  // The host may still run what this object posted, and the window may
  // still call its hooks, after this object is gone.
  ui_work_.Close();
  // No later launch reaches the broker, the controller or the window now.
  launch_->StopListening();
  launch_->Activation().SetHandler(nullptr);
  launch_->Broker().SetEmitter(nullptr);
  shutdownOnce("[Main] 关闭下载管理器失败: ");
  if (auto st = shutdownNativeNotificationService(options_.platform, options_.notifications); !st) {
    Logf("[Notify] native notification service shutdown failed: {}", st.error());
  }
  for (auto& t : threads) t.join();
  if (bridge_) bridge_->Shutdown();
  if (manager_) manager_->SetEventEmitter(nullptr);
}

}  // namespace qorv::app

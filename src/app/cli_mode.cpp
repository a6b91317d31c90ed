#include "app/cli_mode.h"

#include <signal.h>

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "app/remote_servers.h"
#include "app/stop_signals.h"
#include "base/context.h"
#include "config/data_dir.h"
#include "config/settings_manager.h"
#include "manager/download_manager.h"
#include "network/io_runtime.h"

namespace qorv::app {

namespace {

void printTo(FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// The signals that stop the service cleanly. SIGHUP is among them: a
// closed terminal must not end the process before the tasks are saved.
// A hang-up that the caller has set to be ignored (nohup) stays ignored: a
// blocked signal would be kept pending and stop the service after all.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  struct sigaction hup {};
  if (::sigaction(SIGHUP, nullptr, &hup) != 0 || hup.sa_handler != SIG_IGN) sigaddset(&set, SIGHUP);
  return set;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    default: return "terminated";
  }
}

// Waits for the first stop signal (blocked since start-up) and gives its
// name. The signals are unblocked again afterwards, so a second one takes
// the default action and ends the process at once.
std::string waitForCLISignal() {
  const sigset_t set = stopSignals();
  const int sig = WaitForStopSignal(set, [] { return true; });
  ReleaseStopSignals(set);
  return signalName(sig);
}

}  // namespace

void BlockCLIStopSignals() { BlockStopSignals(stopSignals()); }

std::string formatCLIRPCAddress(const std::string& listen_ip, int64_t port) {
  std::string host = listen_ip.empty() ? "127.0.0.1" : listen_ip;
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string cliRPCDisabledGuide(const std::string& settings_path) {
  std::string out;
  out += "[CLI] 当前未开启 Aria2 RPC 兼容服务，CLI 模式不能启动。\n";
  out += "[CLI] CLI 模式通过 Aria2 RPC 提供普通下载与 BT 任务的投递、查询和控制，不加载图形界面。\n";
  out += "[CLI] 你可以通过以下任一方式开启 RPC：\n";
  out += "[CLI] 1. 打开图形界面，进入“设置 -> Aria2 RPC”，勾选“启用 Aria2 RPC 兼容服务”后保存。\n";
  out += fmt::format("[CLI] 2. 手动编辑配置文件：{}\n", settings_path);
  out += "[CLI]    请至少确认以下字段存在且取值正确：\n";
  out += "[CLI]    \"aria2_rpc_enabled\": true,\n";
  out += "[CLI]    \"aria2_rpc_listen_ip\": \"127.0.0.1\",\n";
  out += "[CLI]    \"aria2_rpc_port\": 6800,\n";
  out += "[CLI]    \"aria2_auto_start\": true\n";
  return out;
}

std::string cliStartupInfo(const config::AppSettings& s) {
  std::string out;
  out += "[CLI] CLI 模式已启动，未加载窗口、托盘和系统通知。\n";
  out += fmt::format("[CLI] Aria2 RPC 地址：http://{}/jsonrpc\n",
                     formatCLIRPCAddress(s.Aria2RPCListenIP, s.Aria2RPCPort));
  // Only whether a token is set; the token itself is never printed.
  if (!s.Aria2RPCToken.empty()) out += "[CLI] 当前已启用 RPC Token 鉴权。\n";
  out += "[CLI] 支持 aria2.addUri/addTorrent、任务查询、暂停、恢复和移除；BT 操作与 GUI 共用同一文件释放屏障。\n";
  out += "[CLI] 按 Ctrl+C 退出。\n";
  return out;
}

std::string cliNoTokenWarning(const std::string& settings_path) {
  return fmt::format("[CLI] 未设置 aria2_rpc_token，RPC 服务将拒绝所有调用；请在配置文件中设置后重新启动：{}\n",
                     settings_path);
}

Status runCLIMode() {
  auto store = config::SettingsManager::NewSettingsManager();
  config::AppSettings settings = store->Get();
  if (!settings.Aria2RPCEnabled) {
    printTo(stderr, cliRPCDisabledGuide(config::SettingsFilePath()));
    return Fail(Error::New("CLI 模式启动失败：当前未开启 Aria2 RPC 兼容服务"));
  }

  // Blocked by the entry already (BlockCLIStopSignals); again here for a
  // caller that did not, before the manager's threads start.
  const sigset_t set = stopSignals();
  BlockStopSignals(set);

  // The network's shared I/O loops, for the whole run; started after the
  // signal mask above, which their threads inherit, and joined after the
  // manager has closed every connection.
  network::IORuntime io_runtime;

  manager::DownloadManagerOptions options;
  options.headless = true;
  InstallRemoteServers(options);
  // The manager takes over the settings store read above: one owner of the
  // settings file for the whole run.
  auto mgr = manager::DownloadManager::Create(std::move(options), std::move(store));
  mgr->SetContext(Context::Background());

  auto shutdown = [&] {
    if (auto st = mgr->Shutdown(); !st) {
      printTo(stderr, fmt::format("[CLI] 关闭下载管理器失败：{}\n", st.error()));
    }
  };

  if (!Aria2ServerRunning(*mgr)) {
    printTo(stderr, fmt::format("[CLI] Aria2 RPC 服务未能成功启动，请检查监听地址或端口占用：{}\n",
                                formatCLIRPCAddress(settings.Aria2RPCListenIP, settings.Aria2RPCPort)));
    shutdown();
    ReleaseStopSignals(set);
    return Fail(Error::New("CLI 模式启动失败：RPC 服务不可用"));
  }

  printTo(stdout, cliStartupInfo(settings));
  if (settings.Aria2RPCToken.empty()) printTo(stderr, cliNoTokenWarning(config::SettingsFilePath()));
  std::string name = waitForCLISignal();
  printTo(stdout, fmt::format("[CLI] 收到退出信号：{}，正在关闭服务...\n", name));
  shutdown();
  return Ok();
}

}  // namespace qorv::app

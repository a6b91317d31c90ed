#include "manager/task_config_edit.h"

#include "base/logger.h"
#include "manager/download_manager_impl.h"
#include "manager/task_create_options.h"
#include "network/speed_limiter.h"

namespace qorv::manager {

void applyTaskConfigEditLocked(downloader::DownloadTask& task, const config::DownloadConfig& request,
                               const config::AppSettings& settings) {
  if (!task.Config) task.Config = std::make_unique<config::DownloadConfig>(config::DefaultConfig());
  config::DownloadConfig& c = *task.Config;
  const config::DownloadConfig& r = request;

  if (!r.URL.empty() && r.URL != task.URL) {
    task.URL = r.URL;
    task.FinalURL.clear();
    task.ContentEncoding.clear();
  }
  if (r.ThreadCount > 0) {
    const int64_t count = std::min(r.ThreadCount, config::kMaxThreadCount);
    if (count != r.ThreadCount) Logf("[UpdateTaskConfig] 下载线程数已钳制: {} -> {}", r.ThreadCount, count);
    c.ThreadCount = count;
    task.PreferredThreadCount = static_cast<int>(count);
  }
  c.TargetIP = r.TargetIP;
  c.Referer = r.Referer;
  c.Cookie = r.Cookie;
  c.RawHeaders = r.RawHeaders;
  c.NoUserAgent = r.NoUserAgent;
  c.UserAgent = effectiveUserAgent(r.NoUserAgent, r.UserAgent, settings);
  c.TLSFingerprint = config::NormalizeTLSFingerprint(settings.TLSFingerprint);
  c.SmartChunking = r.SmartChunking;
  c.HedgedRequestEnabled = r.HedgedRequestEnabled;
  c.ValidateCertificate = r.ValidateCertificate;
  if (!r.NetworkProtocol.empty()) c.NetworkProtocol = r.NetworkProtocol;

  c.SpeedLimit = r.SpeedLimit;
  if (r.SpeedLimit <= 0) {
    if (task.TaskLimiter) task.TaskLimiter->SetLimit(0);
  } else if (task.TaskLimiter) {
    task.TaskLimiter->SetLimit(r.SpeedLimit);
  } else {
    task.TaskLimiter = network::NewSpeedLimiter(r.SpeedLimit);
  }

  c.ProxyType = r.ProxyType;
  c.ProxyAddress = r.ProxyAddress;
  c.ProxyPort = r.ProxyPort;
  c.ProxyUsername = r.ProxyUsername;
  c.ProxyPassword = r.ProxyPassword;
  config::NormalizeProxyConfig(&c);
  c.FTPUsername = r.FTPUsername;
  c.FTPPassword = r.FTPPassword;
  c.FTPPassiveMode = r.FTPPassiveMode || c.ProxyType != config::ProxyType::kNone;
  // An empty map is an edit that did not touch the headers.
  if (!r.Headers.empty()) c.Headers = r.Headers;
}

// Changes a stopped task's request options. Errors: the refusal
// "应用正在退出或重置，无法更新任务配置", "任务配置不能为空",
// "任务不存在: <id>", "安全拦截：由于任务正在运行，无法修改参数，请先暂停"
// and, while a cancelled worker still winds down,
// "任务仍在停止中，请稍后再修改参数".
Status DownloadManager::Impl::UpdateTaskConfig(const std::string& id, const config::DownloadConfig* options) {
  if (!beginManagerOperation()) return Fail(managerOperationRejected("更新任务配置"));
  AdmissionGuard admitted(admission());
  if (options == nullptr) return Fail(Errorf("任务配置不能为空"));
  // Held to the end: no start can begin while the options change.
  std::lock_guard operations(lifecycle_.TaskOperationMutex());
  const config::AppSettings settings = settings_->Get();
  downloader::TaskPtr task = tasks_.Find(id);
  if (!task) return Fail(Errorf("任务不存在: {}", id));
  if (task->CurrentStatus() == downloader::TaskStatus::kDownloading) {
    return Fail(Errorf("安全拦截：由于任务正在运行，无法修改参数，请先暂停"));
  }
  // A cancelled worker still uses the options until its finish step. No
  // new one can start meanwhile: starts take the task-operation lock.
  if (workers_.Running(id)) return Fail(Errorf("任务仍在停止中，请稍后再修改参数"));
  task->Update([&](downloader::DownloadTask& t) { applyTaskConfigEditLocked(t, *options, settings); });
  // A new URL is filed under its new value for duplicate lookups.
  tasks_.URLChanged(task);
  persistence_->RequestSave();
  task_events_.TaskUpdate(task);
  Logf("[UpdateTaskConfig] 任务 {} 配置已更新", id);
  return Ok();
}

}  // namespace qorv::manager

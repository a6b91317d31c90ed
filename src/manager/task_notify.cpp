// Completion notifications of HTTP/FTP downloads: completions are counted
// and, once `notification_debounce_time` seconds pass without another one,
// a single notification names the file (for one) or the count.
//
// Completions arrive on the workers' finish threads; each one restarts the
// debounce timer, a background task sleeping on clock_. The expiry builds
// the notification and sends it on a background task of its own, so a slow
// platform call delays nothing else.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/logger.h"
#include "manager/download_manager.h"
#include "manager/panic_safe.h"

namespace qorv::manager {

namespace {
// The longest debounce a Duration can hold; larger settings are cut to it.
constexpr int64_t kMaxDebounceSeconds = Duration::max().count() / 1'000'000'000;
}  // namespace

void DownloadManager::triggerDownloadCompleteNotification(const std::string& file_name) {
  if (IsHeadlessMode()) {
    Logf("[Notify] CLI 模式已禁用系统通知，跳过完成提醒: {}", file_name);
    return;
  }
  const config::AppSettings settings = settings_->Get();
  if (!settings.EnableNotification) {
    Logf("[Notify] 弹窗提醒已在此设备上关闭, 静默处理文件: {}", file_name);
    return;
  }
  const Duration wait =
      std::chrono::seconds(std::clamp<int64_t>(settings.NotificationDebounceTime, 0, kMaxDebounceSeconds));
  ContextPtr timer = Context::WithCancel(background_ctx_);
  {
    std::lock_guard lock(notify_mu_);
    ++notify_pending_num_;
    notify_last_file_ = file_name;
    if (notify_timer_) notify_timer_->Cancel();
    notify_timer_ = timer;
  }
  // The task's name is also the panic-recovery name of the expiry.
  background_tasks_.Go(kNotificationDebounceName, [this, timer, wait] {
    // Cancelled: a later completion restarted the quiet period, or the
    // manager is going away.
    if (!clock_->Sleep(timer, wait)) return;
    flushDownloadCompleteNotification(timer);
  });
}

void DownloadManager::flushDownloadCompleteNotification(const ContextPtr& timer) {
  int count = 0;
  std::string last_file;
  {
    std::lock_guard lock(notify_mu_);
    // A completion that came in while this timer woke has already started
    // the next one, which will report everything counted.
    if (notify_timer_ != timer) return;
    count = notify_pending_num_;
    last_file = notify_last_file_;
    notify_pending_num_ = 0;
    notify_timer_.reset();
  }
  if (count == 0) return;
  const std::string title = "下载完成";
  const std::string body =
      count == 1 ? fmt::format("{} 已下载完成", last_file) : fmt::format("已成功下载 {} 个文件", count);
  background_tasks_.Go(kNotificationSendTaskName, [this, title, body, icon = notification_icon_] {
    sendNotification(title, body, icon);
  });
  Logf("[Notify] 已触发操作系统的系统提醒: {} 项任务 (最近: {})", count, last_file);
}

void DownloadManager::sendNotification(const std::string& title, const std::string& body,
                                       const std::string& icon_path) {
  // The platform service shows its own application icon; the path is kept
  // for services that take one per notification.
  (void)icon_path;
  const std::shared_ptr<NotificationService> service = notification_service_;
  if (!service) {
    Logf("[Notify] macOS native notification service is not initialized");
    return;
  }
  NotificationRequest request;
  request.ID = newNotificationID("download-complete");
  request.Title = title;
  request.Body = body;
  if (auto st = service->SendNotification(request); !st) {
    Logf("[Notify] macOS native notification send failed: {}", st.error());
  }
}

std::string DownloadManager::newNotificationID(std::string_view prefix) const {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
  return fmt::format("{}-{}", prefix, ns);
}

void DownloadManager::stopBackgroundTasks() {
  // The shell may keep the service: no response may reach this manager
  // once it is gone.
  if (notification_service_) notification_service_->OnNotificationResponse(nullptr);
  background_ctx_->Cancel();
  background_tasks_.Wait();
}

}  // namespace qorv::manager

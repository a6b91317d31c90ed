#include "manager/completion_notifier.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/panic_safe.h"
#include "manager/panic_safe.h"

namespace qorv::manager {

namespace {
// The longest debounce a Duration can hold; larger settings are cut to it.
constexpr int64_t kMaxDebounceSeconds = Duration::max().count() / 1'000'000'000;
constexpr const char* kActivationCallbackName = "native notification activation callback";
// Only macOS has a permission step; other desktops let every application
// notify.
constexpr std::string_view kPermissionPlatform = "darwin";
}  // namespace

CompletionNotifier::CompletionNotifier(std::shared_ptr<Clock> clock, const config::SettingsManager& settings,
                                       std::function<bool()> headless)
    : clock_(std::move(clock)), settings_(settings), headless_(std::move(headless)) {}

// ---- installation ----

void CompletionNotifier::SetService(std::shared_ptr<NotificationService> service) {
  std::shared_ptr<NotificationService> replaced;
  {
    std::lock_guard lock(mu_);
    if (service_ != service) replaced = std::move(service_);
    service_ = service;
  }
  // A replaced service must not call into this manager any more.
  if (replaced) replaced->OnNotificationResponse(nullptr);
  if (!service) return;
  service->OnNotificationResponse([this](const NotificationResponse& response) { handleResponse(response); });
}

void CompletionNotifier::SetIcon(std::string path) {
  std::lock_guard lock(mu_);
  icon_ = std::move(path);
}

void CompletionNotifier::SetOnActivate(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  on_activate_ = std::move(hook);
}

void CompletionNotifier::ClearDesktopHooks() {
  std::shared_ptr<NotificationService> service;
  {
    std::lock_guard lock(mu_);
    service = std::move(service_);
    service_.reset();
    icon_.clear();
    on_activate_ = nullptr;
  }
  if (service) service->OnNotificationResponse(nullptr);
}

std::function<void()> CompletionNotifier::OnActivate() const {
  std::lock_guard lock(mu_);
  return on_activate_;
}

void CompletionNotifier::ActivateWindow() const {
  if (std::function<void()> hook = OnActivate()) (void)RunSafe(kActivationCallbackName, hook);
}

std::string CompletionNotifier::Icon() const {
  std::lock_guard lock(mu_);
  return icon_;
}

std::shared_ptr<NotificationService> CompletionNotifier::service() const {
  std::lock_guard lock(mu_);
  return service_;
}

void CompletionNotifier::handleResponse(const NotificationResponse& response) const {
  if (response.Err) {
    Logf("[Notify] native notification response failed: {}", response.Err);
    return;
  }
  // Every answer, whichever action the user took, brings the window back.
  ActivateWindow();
}

// ---- the debounce ----

void CompletionNotifier::CountCompletion(const std::string& file_name) {
  if (headless_()) {
    Logf("[Notify] CLI 模式已禁用系统通知，跳过完成提醒: {}", file_name);
    return;
  }
  const config::AppSettings settings = settings_.Get();
  if (!settings.EnableNotification) {
    Logf("[Notify] 弹窗提醒已在此设备上关闭, 静默处理文件: {}", file_name);
    return;
  }
  const Duration wait =
      std::chrono::seconds(std::clamp<int64_t>(settings.NotificationDebounceTime, 0, kMaxDebounceSeconds));
  ContextPtr timer = Context::WithCancel(background_ctx_);
  {
    std::lock_guard lock(mu_);
    ++pending_num_;
    last_file_ = file_name;
    if (timer_) timer_->Cancel();
    timer_ = timer;
  }
  // The thread's name is also the panic-recovery name of the expiry.
  threads_.Go(kNotificationDebounceName, [this, timer, wait] {
    // Cancelled: a later completion restarted the quiet period, or the
    // notifier is stopping.
    if (!clock_->Sleep(timer, wait)) return;
    flush(timer);
  });
}

void CompletionNotifier::flush(const ContextPtr& timer) {
  int count = 0;
  std::string last_file;
  {
    std::lock_guard lock(mu_);
    // A completion that came in while this timer woke has already started
    // the next one, which will report everything counted.
    if (timer_ != timer) return;
    count = pending_num_;
    last_file = last_file_;
    pending_num_ = 0;
    timer_.reset();
  }
  if (count == 0) return;
  const std::string title = "下载完成";
  const std::string body =
      count == 1 ? fmt::format("{} 已下载完成", last_file) : fmt::format("已成功下载 {} 个文件", count);
  threads_.Go(kNotificationSendTaskName, [this, title, body] { send(title, body); });
  Logf("[Notify] 已触发操作系统的系统提醒: {} 项任务 (最近: {})", count, last_file);
}

void CompletionNotifier::send(const std::string& title, const std::string& body) {
  const std::shared_ptr<NotificationService> out = service();
  if (!out) {
    Logf("[Notify] macOS native notification service is not initialized");
    return;
  }
  NotificationRequest request;
  request.ID = newNotificationID("download-complete");
  request.Title = title;
  request.Body = body;
  if (auto st = out->SendNotification(request); !st) {
    Logf("[Notify] macOS native notification send failed: {}", st.error());
  }
}

std::string CompletionNotifier::newNotificationID(std::string_view prefix) const {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
  return fmt::format("{}-{}", prefix, ns);
}

void CompletionNotifier::Stop() {
  // The shell may keep the service: no response may reach this manager
  // once it is gone.
  if (auto out = service()) out->OnNotificationResponse(nullptr);
  background_ctx_->Cancel();
  threads_.JoinAll();
}

std::pair<int, bool> CompletionNotifier::PendingState() const {
  std::lock_guard lock(mu_);
  return {pending_num_, timer_ != nullptr};
}

}  // namespace qorv::manager

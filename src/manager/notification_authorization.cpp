// The manager's side of the desktop notification service: installing it,
// the permission check at start-up, and the user's responses, each of
// which brings the main window back.

#include "base/logger.h"
#include "manager/download_manager.h"
#include "manager/panic_safe.h"

namespace qorv::manager {

namespace {
constexpr const char* kActivationCallbackName = "native notification activation callback";
// Only macOS has a permission step; other desktops let every application
// notify.
constexpr std::string_view kPermissionPlatform = "darwin";

std::string_view runningPlatformName() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}
}  // namespace

void DownloadManager::SetNotificationService(std::shared_ptr<NotificationService> service) {
  if (IsHeadlessMode()) return;
  // A replaced service must not call into this manager any more.
  if (notification_service_ && notification_service_ != service) {
    notification_service_->OnNotificationResponse(nullptr);
  }
  notification_service_ = std::move(service);
  if (!notification_service_) return;
  notification_service_->OnNotificationResponse(
      [this](const NotificationResponse& response) { handleNotificationResponse(response); });
}

void DownloadManager::handleNotificationResponse(const NotificationResponse& response) {
  if (response.Err) {
    Logf("[Notify] native notification response failed: {}", response.Err);
    return;
  }
  // Every answer, whichever action the user took, brings the window back.
  if (on_activate_) withRecover(kActivationCallbackName, nullptr, on_activate_);
}

DownloadManager::NotificationAuthorization DownloadManager::ensureNotificationAuthorization(
    std::string_view platform, NotificationService* service) {
  NotificationAuthorization out;
  if (platform != kPermissionPlatform || service == nullptr) return out;
  out.supported = true;
  auto allowed = service->CheckNotificationAuthorization();
  if (!allowed) {
    out.err = allowed.error();
    return out;
  }
  if (*allowed) {
    out.authorized = true;
    return out;
  }
  out.requested = true;
  auto granted = service->RequestNotificationAuthorization();
  if (!granted) {
    out.err = granted.error();
    return out;
  }
  out.authorized = *granted;
  return out;
}

void DownloadManager::EnsureNotificationAuthorization() {
  if (IsHeadlessMode()) return;
  logNotificationAuthorization(runningPlatformName());
}

void DownloadManager::logNotificationAuthorization(std::string_view platform) {
  const NotificationAuthorization result =
      ensureNotificationAuthorization(platform, notification_service_.get());
  if (!result.supported) return;
  if (result.err) {
    Logf("[Notify] notification authorization initialization failed: {}", result.err);
  } else if (!result.requested) {
    Logf("[Notify] macOS notification authorization already available");
  } else if (result.authorized) {
    Logf("[Notify] macOS notification authorization granted");
  } else {
    Logf("[Notify] macOS notification authorization not granted; completion notifications will be skipped");
  }
}

}  // namespace qorv::manager

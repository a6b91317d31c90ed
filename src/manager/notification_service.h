#pragma once
// NotificationService: the desktop's user-notification service as the
// download manager sees it (permission, one notification, the user's
// responses). The shell builds the platform's implementation at start-up
// and hands it to DownloadManager::SetNotificationService; headless runs
// have none. Tests install a recording fake.
//
// Threads: the manager calls the permission operations on the shell's
// start-up task and SendNotification on a background task of its own, so
// implementations must accept calls from any thread and should bound how
// long a call can block. The response handler runs on whatever thread the
// implementation uses.

#include <functional>
#include <map>
#include <string>

#include "base/error.h"

namespace qorv::manager {

// One notification. Only these members are set; the platform's other
// options (subtitle, category, sound, attachments, schedule...) stay at
// their defaults.
struct NotificationRequest {
  std::string ID;
  std::string Title;
  std::string Body;
};

// The user's answer to one notification (a click, an action button, a
// dismissal the platform reports), or the platform's failure to deliver
// one (Err set).
struct NotificationResponse {
  std::string ID;
  std::string ActionIdentifier;
  std::string CategoryIdentifier;
  std::string Title;
  std::string Subtitle;
  std::string Body;
  std::string UserText;
  std::map<std::string, std::string> UserInfo;
  Error Err;
};

using NotificationResponseHandler = std::function<void(const NotificationResponse&)>;

class NotificationService {
 public:
  virtual ~NotificationService() = default;

  // Whether notifying is already allowed.
  virtual Result<bool> CheckNotificationAuthorization() = 0;
  // Asks the user; whether the permission was granted.
  virtual Result<bool> RequestNotificationAuthorization() = 0;
  // Shows one notification; an error when it could not be handed to the
  // platform.
  virtual Status SendNotification(const NotificationRequest& request) = 0;
  // Installs the one handler of responses, replacing an earlier one. An
  // empty handler removes it; once that call returns, no handler call is
  // running or will start, so the previous handler's owner may go away.
  virtual void OnNotificationResponse(NotificationResponseHandler handler) = 0;
};

}  // namespace qorv::manager

#pragma once
// CompletionNotifier: desktop notifications of finished HTTP/FTP downloads.
// Completions are counted and, once `notification_debounce_time` seconds
// pass without another one, a single notification names the file (for
// one) or the count. Owns the desktop notification service the shell
// installs, the notification icon, the activate-main-window hook (every
// response to a notification brings the window back), the debounce state,
// and the threads of its timers and sends. All of it stays empty headless.
//
// Lock: mu_, a leaf: the service, the hooks and the debounce state; no
// platform call and no hook runs under it. Threads: completions come from
// the workers' finish steps; each one restarts the debounce timer, a
// thread sleeping on the clock; the expiry sends on a thread of its own,
// so a slow platform call delays nothing else. Stop (the manager's last
// step) removes the response handler and joins every thread.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "config/settings_manager.h"
#include "manager/notification_service.h"
#include "base/thread_set.h"

namespace qorv::manager {

class CompletionNotifier {
 public:
  // `headless` is asked at each completion: headless runs never notify.
  CompletionNotifier(std::shared_ptr<Clock> clock, const config::SettingsManager& settings,
                     std::function<bool()> headless);
  ~CompletionNotifier() { Stop(); }
  CompletionNotifier(const CompletionNotifier&) = delete;
  CompletionNotifier& operator=(const CompletionNotifier&) = delete;

  // Installs the service (or none) and its response handler; a replaced
  // service is detached first.
  void SetService(std::shared_ptr<NotificationService> service);
  void SetIcon(std::string path);
  // The platform service shows its own application icon; the path is kept
  // for services that take one per notification.
  std::string Icon() const;
  void SetOnActivate(std::function<void()> hook);
  // Headless: drops the service, the icon and the hook.
  void ClearDesktopHooks();
  // The activate hook, or none.
  std::function<void()> OnActivate() const;
  // Runs the activate hook under panic recovery, when there is one.
  void ActivateWindow() const;

  // Counts one completed file and (re)starts the debounce timer.
  void CountCompletion(const std::string& file_name);

  // Removes the response handler, cancels the pending timer and joins the
  // timers and sends. Further completions are counted but never sent.
  void Stop();

  // Completions counted and whether a debounce timer is pending (tests).
  std::pair<int, bool> PendingState() const;

 private:
  // The expiry of debounce timer `timer`: one notification for what was
  // counted, unless a later completion replaced the timer.
  void flush(const ContextPtr& timer);
  void send(const std::string& title, const std::string& body);
  void handleResponse(const NotificationResponse& response) const;
  std::shared_ptr<NotificationService> service() const;
  // "<prefix>-<now in Unix ns>".
  std::string newNotificationID(std::string_view prefix) const;

  // Set at construction.
  const std::shared_ptr<Clock> clock_;
  const config::SettingsManager& settings_;
  const std::function<bool()> headless_;
  // Cancels the timers' waits at Stop.
  const ContextPtr background_ctx_ = Context::WithCancel(Context::Background());

  mutable std::mutex mu_;
  // Shared with the shell, which may keep it for its own lifecycle calls.
  std::shared_ptr<NotificationService> service_;  // guarded by mu_
  std::string icon_;                              // guarded by mu_
  std::function<void()> on_activate_;             // guarded by mu_
  ContextPtr timer_;     // guarded by mu_; the pending timer's cancel context
  int pending_num_ = 0;  // guarded by mu_
  std::string last_file_;  // guarded by mu_

  ThreadSet threads_;  // timers and sends; declared last, joined first
};

}  // namespace qorv::manager

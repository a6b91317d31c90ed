#pragma once
// Desktop notifications on Linux: the notification service of the user's
// session bus (org.freedesktop.Notifications, reached through sd-bus).
//
// Every notification carries a "default" action, so a click on it comes
// back as an ActionInvoked signal and reaches the response handler. Only a
// signal sent by the very connection that showed the notification, and
// only for a notification this object sent, becomes a response; anything
// else on the bus is ignored.
//
// Threads: every method may be called from any thread; one mutex guards
// the bus connection, and a bus call waits at most `call_timeout`. Start
// (or the first SendNotification) connects and starts one reader thread
// that delivers the responses; Stop and the destructor end it. The handler
// runs on that thread and must not call OnNotificationResponse itself.
// Without a session bus SendNotification fails quickly with an error.

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "manager/notification_service.h"

namespace qorv::shell {

class FreedesktopNotificationService : public manager::NotificationService {
 public:
  struct Options {
    std::string app_name = "Qorv";
    // An icon file shown with every notification; empty: the daemon's own.
    std::string icon_path;
    // The bus to use, in D-Bus address form; empty: the session bus.
    std::string bus_address;
    std::chrono::milliseconds call_timeout{3000};
  };

  FreedesktopNotificationService();
  explicit FreedesktopNotificationService(Options options);
  ~FreedesktopNotificationService() override;
  FreedesktopNotificationService(const FreedesktopNotificationService&) = delete;
  FreedesktopNotificationService& operator=(const FreedesktopNotificationService&) = delete;

  // Connects to the bus and starts the reader; a no-op while connected.
  Status Start();
  // Ends the reader and closes the connection; a later send reconnects.
  void Stop();

  // Notifications need no permission on these desktops.
  Result<bool> CheckNotificationAuthorization() override { return true; }
  Result<bool> RequestNotificationAuthorization() override { return true; }
  Status SendNotification(const manager::NotificationRequest& request) override;
  void OnNotificationResponse(manager::NotificationResponseHandler handler) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qorv::shell

/*
 * Request and SetHandler decide under mu_ and call a copy of the handler after unlocking, so a
 * request either finds the handler or leaves pending_ for SetHandler to consume.
 */
#include "ui/activation_controller.h"

#include <utility>

namespace qorv::ui {

void ActivationController::Request() {
  Handler handler;
  {
    MutexLock lock(mu_);
    if (!handler_) {
      pending_ = true;
      return;
    }
    handler = handler_;
  }
  handler();
}

void ActivationController::SetHandler(Handler handler) {
  bool run = false;
  Handler current;
  {
    MutexLock lock(mu_);
    std::swap(handler_, handler);
    run = pending_ && handler_;
    pending_ = false;
    if (run) current = handler_;
  }
  // `handler` holds the old one, destroyed outside the lock.
  if (run) current();
}

}  // namespace qorv::ui

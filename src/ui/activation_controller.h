#pragma once
// ActivationController: holds a request to bring the main window forward
// until the window code can act on it. A second launch or an opened file
// may arrive before the GUI start-up has made its window functions; such a
// request is kept (requests merge into one) and runs once when the handler
// is installed.
//
// Threads: any. The handler runs on the caller's thread after the lock is
// released, so it may call back in. Owned by the GUI entry.

#include <functional>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace qorv::ui {

class ActivationController {
 public:
  using Handler = std::function<void()>;

  // Runs the handler, or remembers the request until there is one.
  void Request();
  // Installs the handler; a remembered request runs it once now.
  void SetHandler(Handler handler);

 private:
  Mutex mu_;  // leaf
  Handler handler_ GUARDED_BY(mu_);
  bool pending_ GUARDED_BY(mu_) = false;
};

}  // namespace qorv::ui

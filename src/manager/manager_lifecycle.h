#pragma once
// ManagerLifecycle: the manager's run state. Owns the admission gate, the
// run context, the run mode, the once-only shutdown with its result, and
// the two locks that order whole operations: the lifecycle lock (shutdown
// against factory reset) and the task-operation lock (start, pause,
// delete, reset and configuration edits of HTTP/FTP tasks).
//
// The run context is empty until SetRunContext; start-up sets it while
// server handler threads may already read it, so it is guarded by its own
// leaf lock (ctx_mu_). Threads: any.

#include <atomic>
#include <functional>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "manager/operation_admission.h"

namespace qorv::manager {

class ManagerLifecycle {
 public:
  explicit ManagerLifecycle(bool headless) : headless_(headless) {}
  ManagerLifecycle(const ManagerLifecycle&) = delete;
  ManagerLifecycle& operator=(const ManagerLifecycle&) = delete;

  OperationAdmission& Admission() { return admission_; }
  const OperationAdmission& Admission() const { return admission_; }
  // Shutdown against factory reset.
  std::mutex& LifecycleMutex() { return lifecycle_mu_; }
  // Start, pause, delete, reset and configuration edits of HTTP/FTP tasks.
  std::mutex& TaskOperationMutex() { return task_operation_mu_; }

  // Sets the run context once; false (and nothing changes) when one is set.
  bool SetRunContext(ContextPtr ctx);
  // Null until SetRunContext.
  ContextPtr RunContext() const;

  bool Headless() const { return headless_.load(std::memory_order_acquire); }
  void SetHeadless(bool headless) { headless_.store(headless, std::memory_order_release); }

  // Runs `teardown` once per process; every call returns its result, a
  // concurrent one after waiting for the first.
  Status ShutdownOnce(const std::function<Status()>& teardown);

 private:
  OperationAdmission admission_;
  std::mutex lifecycle_mu_;
  std::mutex task_operation_mu_;

  mutable std::mutex ctx_mu_;  // a leaf: nothing is taken under it
  ContextPtr ctx_;             // guarded by ctx_mu_

  std::atomic<bool> headless_;
  std::once_flag shutdown_once_;
  Status shutdown_result_;  // written once inside shutdown_once_
};

}  // namespace qorv::manager

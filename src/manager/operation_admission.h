#pragma once
// OperationAdmission: the manager's admission gate. Every mutating entry
// point asks Begin() first and calls End() exactly once when it returns
// (or hands its admission to the background work it started). Shutdown and
// factory reset call CloseAndWait(): from then on nothing is admitted, the
// persistence flag is down, and the call returns once every admitted
// operation has ended. Admission never reopens.
//
// Thread-safe. The gate's lock is held only for the test and the count, so
// admitted operations run in parallel; the wait happens outside it and has
// no time-out. An admitted operation must never wait for CloseAndWait.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/error.h"

namespace qorv::manager {

// "应用正在退出或重置，无法<action>".
Error managerOperationRejected(std::string_view action);

class OperationAdmission {
 public:
  // True when admitted (the count is raised); false once closed.
  bool Begin();
  void End();
  // Closes admission (operations first, then persistence) and waits until
  // no admitted operation is left. A second call only waits.
  void CloseAndWait();

  bool OperationsClosed() const { return operations_closed_.load(std::memory_order_acquire); }
  bool PersistenceDisabled() const { return persistence_disabled_.load(std::memory_order_acquire); }
  int64_t Admitted() const;

 private:
  std::atomic<bool> operations_closed_{false};
  std::atomic<bool> persistence_disabled_{false};
  mutable std::mutex mu_;
  std::condition_variable idle_;
  int64_t admitted_ = 0;  // guarded by mu_
};

// Ends an admission when it goes out of scope, on every return path.
// Release() hands the admission over to someone else.
class AdmissionGuard {
 public:
  explicit AdmissionGuard(OperationAdmission* gate) : gate_(gate) {}
  ~AdmissionGuard() {
    if (gate_ != nullptr) gate_->End();
  }
  AdmissionGuard(const AdmissionGuard&) = delete;
  AdmissionGuard& operator=(const AdmissionGuard&) = delete;
  void Release() { gate_ = nullptr; }

 private:
  OperationAdmission* gate_;
};

}  // namespace qorv::manager

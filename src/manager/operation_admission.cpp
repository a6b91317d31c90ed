#include "manager/operation_admission.h"

#include <fmt/format.h>

namespace qorv::manager {

Error managerOperationRejected(std::string_view action) {
  return Errorf("应用正在退出或重置，无法{}", action);
}

bool OperationAdmission::Begin() {
  std::lock_guard lock(mu_);
  if (operations_closed_.load(std::memory_order_acquire)) return false;
  ++admitted_;
  return true;
}

void OperationAdmission::End() {
  std::lock_guard lock(mu_);
  if (admitted_ > 0 && --admitted_ == 0) idle_.notify_all();
}

void OperationAdmission::CloseAndWait() {
  std::unique_lock lock(mu_);
  operations_closed_.store(true, std::memory_order_release);
  persistence_disabled_.store(true, std::memory_order_release);
  idle_.wait(lock, [this] { return admitted_ == 0; });
}

int64_t OperationAdmission::Admitted() const {
  std::lock_guard lock(mu_);
  return admitted_;
}

}  // namespace qorv::manager

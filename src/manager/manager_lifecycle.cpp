#include "manager/manager_lifecycle.h"

namespace qorv::manager {

bool ManagerLifecycle::SetRunContext(ContextPtr ctx) {
  std::lock_guard lock(ctx_mu_);
  if (ctx_) return false;
  ctx_ = std::move(ctx);
  return true;
}

ContextPtr ManagerLifecycle::RunContext() const {
  std::lock_guard lock(ctx_mu_);
  return ctx_;
}

Status ManagerLifecycle::ShutdownOnce(const std::function<Status()>& teardown) {
  std::call_once(shutdown_once_, [&] { shutdown_result_ = teardown(); });
  return shutdown_result_;
}

}  // namespace qorv::manager

#include "downloader/grace_context.h"

#include <utility>

namespace qorv::downloader {

GraceContext::GraceContext(const ContextPtr& parent, Duration grace)
    : ctx_(Context::WithCancel(Context::Background())), grace_(grace) {
  if (parent) parent_reg_ = parent->OnCancel([this] { onParentDone(); });
}

GraceContext::~GraceContext() {
  // Waits for a parent callback still running on another thread.
  parent_reg_.reset();
  Context::Registration timer_reg;
  {
    std::lock_guard lock(mu_);
    timer_reg = std::move(timer_reg_);
  }
  timer_reg.reset();
}

void GraceContext::onParentDone() {
  std::lock_guard lock(mu_);
  parent_done_ = true;
  if (!grace_enabled_) {
    ctx_->Cancel();
    return;
  }
  timer_ = Context::WithTimeout(Context::Background(), grace_);
  timer_reg_ = timer_->OnCancel([ctx = ctx_] { ctx->Cancel(); });
}

void GraceContext::SetGraceEnabled(bool on) {
  std::lock_guard lock(mu_);
  grace_enabled_ = on;
  if (!on && parent_done_) ctx_->Cancel();
}

}  // namespace qorv::downloader

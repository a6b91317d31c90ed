#include "torrent/engine/ip_filter_follower.h"

namespace qorv::torrent {

std::unique_ptr<IPFilterFollower> IPFilterFollower::Start(std::shared_ptr<IPBlocklist> list, Apply apply) {
  if (!list) return nullptr;
  std::unique_ptr<IPFilterFollower> f(new IPFilterFollower(std::move(list), std::move(apply)));
  IPFilterFollower* raw = f.get();
  // Listen first: a reload between reading the current snapshot and
  // adding the listener is then seen twice rather than missed.
  f->listener_ = f->list_->AddChangeListener([raw](const IPBlocklistSnapshotPtr& snap) {
    std::lock_guard lock(raw->mu_);
    raw->pending_ = snap;
    raw->cv_.notify_all();
  });
  f->Sync();
  f->thread_ = std::thread([raw] { raw->run(); });
  return f;
}

IPFilterFollower::IPFilterFollower(std::shared_ptr<IPBlocklist> list, Apply apply)
    : list_(std::move(list)), apply_(std::move(apply)) {}

IPFilterFollower::~IPFilterFollower() {
  // Removing the listener waits for a running notification, which touches
  // only mu_ and pending_.
  list_->RemoveChangeListener(listener_);
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void IPFilterFollower::applyLocked(const IPBlocklistSnapshotPtr& snap) {
  if (!snap || snap == applied_) return;
  try {
    apply_(*snap->EngineFilter());
  } catch (const std::exception&) {
    // The session is closing under us; its owner is about to stop us.
  }
  applied_ = snap;
}

void IPFilterFollower::Sync() {
  std::lock_guard lock(apply_mu_);
  applyLocked(list_->Current());
}

void IPFilterFollower::run() {
  for (;;) {
    IPBlocklistSnapshotPtr snap;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || pending_; });
      if (stop_) return;
      snap = std::move(pending_);
      pending_.reset();
    }
    std::lock_guard lock(apply_mu_);
    applyLocked(snap);
  }
}

}  // namespace qorv::torrent

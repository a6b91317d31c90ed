#include "ui/launch_broker.h"

#include <utility>

namespace qorv::ui {

namespace {

std::string duplicateKey(const ExternalBTLaunch& e) {
  std::string key = e.kind;
  key.push_back('\0');
  key += e.value;
  key.push_back('\0');
  key += e.error;
  return key;
}

}  // namespace

LaunchBroker::LaunchBroker(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : std::shared_ptr<const Clock>(RealClock())) {}

bool LaunchBroker::Enqueue(ExternalBTLaunch entry) {
  std::string key = duplicateKey(entry);
  const SteadyTime now = clock_->Mono();
  entry.delivery_id.clear();
  {
    MutexLock lock(mu_);
    if (!last_key_.empty() && key == last_key_ && now - last_at_ < kDuplicateWindow) return false;
    if (pending_.size() + (in_flight_ ? 1 : 0) >= kMaxHeldSources) return false;
    pending_.push_back(std::move(entry));
    last_key_ = std::move(key);
    last_at_ = now;
  }
  flush();
  return true;
}

void LaunchBroker::SetEmitter(Emitter emit) {
  {
    MutexLock lock(mu_);
    std::swap(emit_, emit);
  }
  // `emit` now holds the old emitter: destroyed here, outside the lock.
  flush();
}

void LaunchBroker::SetReady(bool ready) {
  {
    MutexLock lock(mu_);
    ready_ = ready;
    if (!ready) requeueInFlightLocked();
  }
  if (ready) flush();
}

bool LaunchBroker::Acknowledge(const std::string& delivery_id) {
  {
    MutexLock lock(mu_);
    if (delivery_id.empty() || !in_flight_ || in_flight_->delivery_id != delivery_id) return false;
    in_flight_.reset();
  }
  flush();
  return true;
}

size_t LaunchBroker::Pending() const {
  MutexLock lock(mu_);
  return pending_.size();
}

std::optional<ExternalBTLaunch> LaunchBroker::InFlight() const {
  MutexLock lock(mu_);
  return in_flight_;
}

void LaunchBroker::requeueInFlightLocked() {
  if (!in_flight_) return;
  in_flight_->delivery_id.clear();
  pending_.push_front(std::move(*in_flight_));
  in_flight_.reset();
}

void LaunchBroker::flush() {
  // Each round hands over at most one entry; it goes round again only when
  // the page confirmed that entry while the emitter ran.
  for (;;) {
    ExternalBTLaunch entry;
    Emitter emit;
    {
      MutexLock lock(mu_);
      if (flushing_ || !ready_ || !emit_ || in_flight_ || pending_.empty()) return;
      entry = std::move(pending_.front());
      pending_.pop_front();
      entry.delivery_id = std::to_string(++next_id_);
      in_flight_ = entry;
      flushing_ = true;
      // A copy, so that SetEmitter during the call cannot destroy the
      // function while it runs.
      emit = emit_;
    }
    const bool taken = emit(entry);
    MutexLock lock(mu_);
    flushing_ = false;
    if (!taken) {
      if (in_flight_ && in_flight_->delivery_id == entry.delivery_id) requeueInFlightLocked();
      ready_ = false;
      return;
    }
  }
}

}  // namespace qorv::ui

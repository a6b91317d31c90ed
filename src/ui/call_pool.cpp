#include "ui/call_pool.h"

#include <utility>

namespace qorv::ui {

CallPool::CallPool(size_t max_in_flight) : max_in_flight_(max_in_flight) {}

CallPool::~CallPool() { Close(); }

bool CallPool::TrySubmit(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (closed_ || in_flight_ >= max_in_flight_) return false;
  ++in_flight_;
  if (handed_.size() < idle_) {
    handed_.push_back(std::move(job));
    lock.unlock();
    wake_.notify_one();
    return true;
  }
  // No idle thread: this job starts a thread of its own, which afterwards
  // joins the idle ones.
  handed_.push_back(std::move(job));
  ++idle_;  // counted idle until it takes the job, like any other
  threads_.emplace_back([this] { workerLoop(); });
  return true;
}

void CallPool::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return !handed_.empty() || closed_; });
    if (handed_.empty()) return;  // closed and nothing left
    auto job = std::move(handed_.front());
    handed_.pop_front();
    --idle_;
    lock.unlock();
    job();
    job = nullptr;  // whatever the job holds goes before it counts as done
    lock.lock();
    --in_flight_;
    ++idle_;
  }
}

void CallPool::Close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  // Each thread finishes its job, finds the pool closed and returns.
  for (auto& t : threads) t.join();
}

size_t CallPool::InFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

size_t CallPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace qorv::ui

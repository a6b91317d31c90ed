#include "ui/call_pool.h"

#include <chrono>
#include <system_error>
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
    handed_count_.store(handed_.size(), std::memory_order_release);
    // A spinning thread takes the job as it looks again under the lock; a
    // wake-up then would only rouse a sleeping thread to find nothing.
    const bool spinner_takes_it = handed_.size() <= spinning_;
    lock.unlock();
    if (!spinner_takes_it) wake_.notify_one();
    return true;
  }
  // No idle thread: this job starts a thread of its own, which afterwards
  // joins the idle ones.
  handed_.push_back(std::move(job));
  handed_count_.store(handed_.size(), std::memory_order_release);
  ++idle_;  // counted idle until it takes the job, like any other
  try {
    threads_.emplace_back([this] { workerLoop(); });
  } catch (const std::system_error&) {
    // The process is out of threads: refuse this call like one beyond the
    // bound rather than fail the carrier that submitted it.
    handed_.pop_back();
    handed_count_.store(handed_.size(), std::memory_order_release);
    --idle_;
    --in_flight_;
    return false;
  }
  return true;
}

void CallPool::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (handed_.empty() && !closed_) {
      // A page often sends its next call right after an answer: a short
      // spin takes it without the sleep and wake of two threads.
      ++spinning_;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kIdleSpin;
      while (handed_count_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      lock.lock();
      --spinning_;
    }
    wake_.wait(lock, [this] { return !handed_.empty() || closed_; });
    if (handed_.empty()) return;  // closed and nothing left
    auto job = std::move(handed_.front());
    handed_.pop_front();
    handed_count_.store(handed_.size(), std::memory_order_release);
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

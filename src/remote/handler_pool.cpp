#include "remote/handler_pool.h"

namespace qorv::remote::detail {

HandlerPool::HandlerPool(int max_threads) : max_threads_(max_threads < 1 ? 1 : max_threads) {}

HandlerPool::~HandlerPool() { Shutdown(); }

bool HandlerPool::Submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (shutdown_) return false;
  reapLocked();
  jobs_.push_back(std::move(job));
  if (idle_ >= static_cast<int>(jobs_.size())) {
    cv_.notify_one();
  } else if (static_cast<int>(threads_.size()) < max_threads_) {
    std::thread t([this] { work(); });
    auto id = t.get_id();
    threads_.emplace(id, std::move(t));
  } else {
    cv_.notify_one();
  }
  return true;
}

void HandlerPool::Shutdown() {
  std::map<std::thread::id, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    cv_.notify_all();
    threads.swap(threads_);
    exited_.clear();
  }
  for (auto& [id, t] : threads) {
    if (t.joinable()) t.join();
  }
}

void HandlerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // release what the job holds before waiting again
      lock.lock();
      continue;
    }
    if (shutdown_) return;
    ++idle_;
    bool woke = cv_.wait_for(lock, kIdleExit, [this] { return shutdown_ || !jobs_.empty(); });
    --idle_;
    if (!woke) {
      // Leave; a later Submit or the shutdown joins this thread. A thread
      // already handed to Shutdown is joined there instead.
      if (threads_.count(std::this_thread::get_id())) exited_.push_back(std::this_thread::get_id());
      return;
    }
  }
}

void HandlerPool::reapLocked() {
  for (auto id : exited_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    // The thread has left its loop; joining only waits for its last return.
    it->second.join();
    threads_.erase(it);
  }
  exited_.clear();
}

}  // namespace qorv::remote::detail

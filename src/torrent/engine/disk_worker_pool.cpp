#include "torrent/engine/disk_worker_pool.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>

namespace qorv::torrent::detail {

DiskWorkerPool::DiskWorkerPool(std::string name, lt::io_context& ioc, int threads)
    : name_(std::move(name)), ioc_(ioc) {
  Resize(threads);
}

DiskWorkerPool::~DiskWorkerPool() {
  Stop(/*abort_queued=*/false);
  Join();
}

bool DiskWorkerPool::Submit(DiskJob job) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void DiskWorkerPool::Resize(int threads) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  target_ = std::max(threads, 1);
  if (live_ < target_) startLocked(target_ - live_);
  cv_.notify_all();  // surplus threads notice and end
}

void DiskWorkerPool::startLocked(int count) {
  for (int i = 0; i < count; ++i) {
    ++live_;
    threads_.emplace_back([this, guard = boost::asio::make_work_guard(ioc_)]() mutable {
      pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
      loop();
      // The guard is released only here, after the last handler this thread
      // posted: libtorrent's loop may end from now on.
      guard.reset();
    });
  }
}

void DiskWorkerPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return !queue_.empty() || stopped_ || live_ > target_; });
    if (queue_.empty() && (stopped_ || live_ > target_)) {
      --live_;
      return;
    }
    if (!stopped_ && live_ > target_) {
      --live_;  // shrinking: leave the queue to the others
      cv_.notify_one();
      return;
    }
    DiskJob job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job.run();
    job = {};  // drop captured state before taking the lock again
    lock.lock();
  }
}

void DiskWorkerPool::Stop(bool abort_queued) {
  std::deque<DiskJob> aborted;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    target_ = 0;
    if (abort_queued) aborted.swap(queue_);
  }
  cv_.notify_all();
  for (DiskJob& job : aborted) job.abort();
}

void DiskWorkerPool::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) {
    if (!t.joinable()) continue;
    // A job may drop the last reference to the pool on a pool thread.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

int DiskWorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

size_t DiskWorkerPool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace qorv::torrent::detail

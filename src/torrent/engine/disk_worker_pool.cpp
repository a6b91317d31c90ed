#include "torrent/engine/disk_worker_pool.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>

namespace qorv::torrent::detail {

DiskWorkerPool::DiskWorkerPool(std::string name, lt::io_context& ioc, int threads)
    : state_(std::make_shared<State>(std::move(name), ioc)) {
  Resize(threads);
}

DiskWorkerPool::~DiskWorkerPool() {
  Stop(/*abort_queued=*/false);
  Join();
}

bool DiskWorkerPool::Submit(DiskJob job) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return false;
    state_->queue.push_back(std::move(job));
  }
  state_->cv.notify_one();
  return true;
}

void DiskWorkerPool::Resize(int threads) {
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return;
  state_->target = std::max(threads, 1);
  if (state_->live < state_->target) startLocked(state_, state_->target - state_->live);
  state_->cv.notify_all();  // surplus threads notice and end
}

void DiskWorkerPool::startLocked(const std::shared_ptr<State>& state, int count) {
  for (int i = 0; i < count; ++i) {
    ++state->live;
    // The thread keeps the state alive: the pool itself may be destroyed by
    // a job this thread runs.
    state->threads.emplace_back([state, guard = boost::asio::make_work_guard(state->ioc)]() mutable {
      pthread_setname_np(pthread_self(), state->name.substr(0, 15).c_str());
      loop(*state);
      // The guard is released only here, after the last handler this thread
      // posted: libtorrent's loop may end from now on.
      guard.reset();
    });
  }
}

void DiskWorkerPool::loop(State& s) {
  std::unique_lock lock(s.mu);
  for (;;) {
    s.cv.wait(lock, [&] { return !s.queue.empty() || s.stopped || s.live > s.target; });
    if (s.queue.empty() && (s.stopped || s.live > s.target)) {
      --s.live;
      return;
    }
    if (!s.stopped && s.live > s.target) {
      --s.live;  // shrinking: leave the queue to the others
      s.cv.notify_one();
      return;
    }
    DiskJob job = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    job.run();
    job = {};  // drop captured state before taking the lock again
    lock.lock();
  }
}

void DiskWorkerPool::Stop(bool abort_queued) {
  std::deque<DiskJob> aborted;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    state_->target = 0;
    if (abort_queued) aborted.swap(state_->queue);
  }
  state_->cv.notify_all();
  for (DiskJob& job : aborted) job.abort();
}

void DiskWorkerPool::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mu);
    threads.swap(state_->threads);
  }
  for (std::thread& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      // Ending the pool from inside one of its jobs: this thread holds the
      // state and finishes its loop on its own once the job returns.
      t.detach();  // the pool ended from one of its jobs: this thread holds the state and ends its loop next
    } else {
      t.join();
    }
  }
}

int DiskWorkerPool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->live;
}

size_t DiskWorkerPool::Queued() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

}  // namespace qorv::torrent::detail

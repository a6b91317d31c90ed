#pragma once
// Threads that run request handlers away from the I/O threads.
//
// A handler may block (a magnet inspection waits for minutes), so the pool
// grows a thread whenever a job arrives and no thread is idle, up to
// `max_threads`; beyond that jobs wait in order. A thread idle for
// kIdleExit leaves. Submit is thread-safe; Shutdown refuses new jobs, lets
// the queued and running ones finish and joins every thread. Owned by the
// server's shared state; must not be shut down from one of its own jobs.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qorv::remote::detail {

class HandlerPool {
 public:
  static constexpr std::chrono::seconds kIdleExit{10};

  explicit HandlerPool(int max_threads);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // False (the job is dropped) once Shutdown has begun.
  bool Submit(std::function<void()> job);
  void Shutdown();

 private:
  void work();
  void reapLocked();

  const int max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;          // guarded by mu_
  std::map<std::thread::id, std::thread> threads_;  // guarded by mu_
  std::vector<std::thread::id> exited_;             // guarded by mu_; to join
  int idle_ = 0;                                    // guarded by mu_
  bool shutdown_ = false;                           // guarded by mu_
};

}  // namespace qorv::remote::detail

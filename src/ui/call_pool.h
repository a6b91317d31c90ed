#pragma once
// CallPool: runs every job on a thread of its own at once, never behind
// another job. A job goes to an idle thread when there is one, else to a
// new thread; threads stay for later jobs, so the pool grows to the peak
// number of jobs in flight and no further than `max_in_flight`. Beyond
// that bound TrySubmit refuses at once; the bound is far above real use
// (a page has a handful of calls in flight; a few may block for long, in a
// dialog or a 90 s magnet wait) and stops a runaway page from exhausting
// the process's threads.
//
// Threads: TrySubmit from any thread; Close from any thread but a pool
// thread. The pool owns its threads; Close (and the destructor) refuses new
// jobs, waits for the running ones and joins every thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qorv::ui {

class CallPool {
 public:
  explicit CallPool(size_t max_in_flight);
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // False when `max_in_flight` jobs are already running or the pool is
  // closed; the job is then not run.
  bool TrySubmit(std::function<void()> job);
  // Refuses new jobs, waits for the running ones, joins the threads.
  // Later calls do nothing.
  void Close();

  size_t InFlight() const;
  size_t Threads() const;
  size_t MaxInFlight() const { return max_in_flight_; }

 private:
  void workerLoop();

  // How long a thread that finished a job looks for the next one before it
  // sleeps: a few microseconds of one core per call, against two thread
  // wake-ups for every call of a page that sends them back to back.
  static constexpr std::chrono::microseconds kIdleSpin{50};

  const size_t max_in_flight_;  // set at construction

  mutable std::mutex mu_;
  std::condition_variable wake_;  // a job was handed over, or closing
  // Jobs handed to idle threads and not yet taken; never more than idle_.
  std::deque<std::function<void()>> handed_;  // guarded by mu_
  std::atomic<size_t> handed_count_{0};       // handed_.size(), read by spinning threads
  size_t idle_ = 0;                           // guarded by mu_
  // Idle threads in their spin, which take a handed job without a wake-up.
  size_t spinning_ = 0;                       // guarded by mu_
  size_t in_flight_ = 0;                      // guarded by mu_
  bool closed_ = false;                       // guarded by mu_
  std::vector<std::thread> threads_;          // guarded by mu_; joined by Close
};

}  // namespace qorv::ui

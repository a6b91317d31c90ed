#pragma once
// DiskWorkerPool: the threads that run one session's disk jobs.
//
// A FIFO queue served by a resizable set of threads. Every thread holds a
// work guard on the session's io_context, so libtorrent's network loop
// cannot end while a job may still post its handler there; the guard goes
// when the thread ends. Each job has a run step and an abort step: Stop
// either runs what is queued or aborts it (hash jobs are aborted, I/O is
// run to the end), and a job submitted after Stop is refused, so the caller
// aborts it itself.
//
// Threads: Submit, Resize, Stop and Join are safe from any thread. The owner
// (TaskDiskIO) joins the pool before it goes away. A job may still drop the
// last reference to what owns the pool (a slot holds the session's pools),
// so the pool can end on one of its own threads: each thread holds the
// queue's state itself, and that thread is left to finish alone.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/config.hpp>
#include <libtorrent/io_context.hpp>

namespace qorv::torrent::detail {

struct DiskJob {
  std::function<void()> run;
  std::function<void()> abort;  // answers the job without doing it
};

class DiskWorkerPool {
 public:
  DiskWorkerPool(std::string name, lt::io_context& ioc, int threads);
  ~DiskWorkerPool();  // Stop(false) and Join
  DiskWorkerPool(const DiskWorkerPool&) = delete;
  DiskWorkerPool& operator=(const DiskWorkerPool&) = delete;

  // Queues the job; false once stopped (the job was not taken).
  [[nodiscard]] bool Submit(DiskJob job);
  // Grows to `threads` at once; surplus threads end when they next go idle.
  void Resize(int threads);
  // Refuses new jobs. Queued jobs are aborted when `abort_queued`, else run;
  // threads end once the queue is empty.
  void Stop(bool abort_queued);
  // Waits for every thread to end (after Stop).
  void Join();

  int Threads() const;
  size_t Queued() const;

 private:
  struct State {
    State(std::string n, lt::io_context& c) : name(std::move(n)), ioc(c) {}
    // ---- Set at construction. ----
    const std::string name;
    lt::io_context& ioc;

    mutable std::mutex mu;
    std::condition_variable cv;
    // ---- Guarded by mu. ----
    std::deque<DiskJob> queue;
    std::vector<std::thread> threads;  // every thread ever started; joined by Join
    int live = 0;                      // threads still looping
    int target = 0;
    bool stopped = false;
  };

  static void startLocked(const std::shared_ptr<State>& state, int count);
  static void loop(State& state);

  const std::shared_ptr<State> state_;
};

}  // namespace qorv::torrent::detail

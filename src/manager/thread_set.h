#pragma once
// ThreadSet: background threads that their owner starts and joins.
//
// Each Go starts one named thread under panic recovery (a panic becomes the
// error "<name> panic: <what>", goes to the optional handler, and the
// thread ends normally). A thread that has returned is joined by the next
// Go, so a long-running owner never piles up finished threads; JoinAll
// waits for every thread, including those started meanwhile. Nothing a set
// starts can outlive the set: the destructor joins.
//
// Thread-safe. JoinAll must not be called from one of the set's own
// threads (it would wait for itself).

#include <atomic>
#include <functional>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "manager/panic_safe.h"

namespace qorv::manager {

class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet() { JoinAll(); }
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  void Go(std::string name, std::function<void()> body, PanicHandler on_panic = nullptr);
  void JoinAll();
  // Threads whose body has not returned yet.
  size_t Running() const;
  // Threads started and not joined yet (running, or returned since the
  // last Go).
  size_t Unjoined() const;

 private:
  struct Entry {
    std::thread thread;
    // Set as the thread's very last step: joining it then cannot block.
    std::shared_ptr<std::atomic<bool>> returned;
  };
  // Joins the entries whose thread has returned; caller holds mu_.
  void reapLocked();

  mutable std::mutex mu_;
  std::list<Entry> threads_;  // guarded by mu_
};

}  // namespace qorv::manager

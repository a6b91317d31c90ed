#pragma once
// ThreadSet: the background threads of one owner, started and joined by it.
//
// The one thread-group type of the program: every background thread is
// started through a set whose owner joins it before what the thread uses
// is destroyed. Each Go starts one named thread under RunSafe (a panic
// becomes the error "<name> panic: <what>", goes to the optional handler,
// and the thread ends normally). A thread that has returned is joined by
// the next Go, so a long-running owner never piles up finished threads;
// JoinAll waits for every thread, including those started meanwhile.
// Nothing a set starts outlives the set: the destructor joins.
//
// Thread-safe. A set's own thread may start more threads in it; when it
// ends the set (JoinAll, or the destructor when it drops the set's last
// owner) it cannot wait for itself: the others are joined and its own
// thread is let go, being past its last use of the set's state.

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"

namespace qorv {

// Receives the panic error of a body that threw; may be empty.
using PanicHandler = std::function<void(const Error& err)>;

class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet() { JoinAll(); }
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  void Go(std::string name, std::function<void()> body, PanicHandler on_panic = nullptr) EXCLUDES(mu_);
  void JoinAll() EXCLUDES(mu_);
  // Threads whose body has not returned yet.
  size_t Running() const EXCLUDES(mu_);
  // Threads started and not joined yet (running, or returned since the
  // last Go).
  size_t Unjoined() const EXCLUDES(mu_);

 private:
  struct Entry {
    std::thread thread;
    // Set as the thread's very last step: joining it then cannot block.
    std::shared_ptr<std::atomic<bool>> returned;
  };
  // Joins the entries whose thread has returned.
  void reapLocked() REQUIRES(mu_);

  mutable Mutex mu_;
  std::list<Entry> threads_ GUARDED_BY(mu_);
};

}  // namespace qorv

#pragma once
// Internal: the I/O loops that every connection of the process shares — a
// few io_contexts, each run by one thread of its own — and the blocking
// facade that lets a caller's thread wait for one asynchronous operation on
// them.
//
// A loop costs three descriptors (epoll, its wake-up eventfd and a
// timerfd), so a connection that had its own loop cost four; on the shared
// loops it costs its socket alone. Each connection binds its socket to a
// strand of one loop; its operations are started by the thread that uses
// the connection (never two at once), their handlers and every abort (a
// time-out, a cancelled context) run on that strand, and the caller sleeps
// on a condition variable until all of them have run. Include only from
// .cpp files: it pulls in Asio.

#include <utility>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/context.h"
#include "base/error.h"

namespace qorv::network::detail {

namespace asio = boost::asio;
using Duration = std::chrono::nanoseconds;
using Strand = asio::strand<asio::io_context::executor_type>;

class IOLoops {
 public:
  // Starts `count` loops (at least one), each on a thread of its own.
  // Throws std::system_error when a loop or a thread cannot be created.
  explicit IOLoops(size_t count);
  // Lets every loop run dry and joins its thread. Whoever destroys the
  // loops holds no connection of them any more, so nothing is left to run
  // but the last handlers of operations already finished.
  ~IOLoops();
  IOLoops(const IOLoops&) = delete;
  IOLoops& operator=(const IOLoops&) = delete;

  // The next loop, round robin.
  asio::io_context& Pick();
  size_t Size() const { return contexts_.size(); }

  // How many loops a process gets: a few, one per core up to four.
  static size_t DefaultCount();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

// The loops of the process: those an IORuntime started, or, while none
// runs (tests, tools), loops that live as long as something uses them
// (each connection holds them). A failure to create them (descriptors or
// threads short) is returned as an error with its system code.
Result<std::shared_ptr<IOLoops>> ProcessLoops();

// Whether `code` says the process or the system is out of descriptors
// (EMFILE, ENFILE): a shortage that passes, not a fault of the peer.
bool IsDescriptorShortage(const std::error_code& code);
bool IsDescriptorShortage(const boost::system::error_code& ec);

// How one blocking operation ended.
struct OpResult {
  boost::system::error_code ec;
  std::size_t n = 0;
  bool timed_out = false;
  bool canceled = false;  // by the caller's context
};

// The state one blocking operation shares between its waiting caller and
// its handlers on the strand. Lives on the caller's stack: the caller
// returns only when no handler of the operation is left, and every handler
// notifies while it holds the lock, so none touches the state after the
// caller has seen its count reach zero.
class BlockingOp {
 public:
  // Records the completion (on the strand).
  void Complete(const boost::system::error_code& ec, std::size_t n) {
    std::lock_guard lock(mu_);
    r_.ec = ec;
    r_.n = n;
    done_ = true;
    if (--pending_ == 0) cv_.notify_all();
  }
  // Posts `abort` onto the strand; it runs unless the operation has
  // completed by then, and marks the result timed out or cancelled.
  template <class Abort>
  void PostAbort(const Strand& strand, Abort& abort, bool timed_out) {
    {
      std::lock_guard lock(mu_);
      ++pending_;
    }
    asio::post(strand, [this, &abort, timed_out] {
      std::lock_guard lock(mu_);
      if (!done_) {
        if (timed_out) r_.timed_out = true;
        else r_.canceled = true;
        abort();
      }
      if (--pending_ == 0) cv_.notify_all();
    });
  }
  // Waits for the completion, posting one abort when `deadline` passes.
  template <class Abort>
  void WaitDone(const Strand& strand, Abort& abort, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    if (deadline && !cv_.wait_until(lock, *deadline, [&] { return done_; })) {
      lock.unlock();
      PostAbort(strand, abort, true);
      lock.lock();
    }
    cv_.wait(lock, [&] { return done_; });
  }
  // Waits until every handler has run; gives the result.
  OpResult Finish() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ == 0; });
    return r_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 1;  // the completion, then each abort posted; guarded by mu_
  bool done_ = false;  // guarded by mu_
  OpResult r_;         // guarded by mu_
};

// Runs one asynchronous operation and waits on the calling thread until it
// has completed, aborting it (through `abort`, on `strand`) when the
// timeout passes or `ctx` is cancelled. `start` gets the completion
// handler (error, bytes) and initiates the operation on an I/O object whose
// executor is `strand`; it is called on this thread, so the object must
// have no other operation in flight. Returns only when no handler of the
// operation is left queued.
template <class Start, class Abort>
OpResult runBlocking(const Strand& strand, const ContextPtr& ctx, Duration timeout, Start&& start, Abort&& abort) {
  if (ctx && ctx->Done()) {
    OpResult r;
    r.canceled = true;
    r.ec = asio::error::operation_aborted;
    return r;
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout > Duration::zero()) deadline = std::chrono::steady_clock::now() + timeout;
  BlockingOp op;
  start([&op](const boost::system::error_code& ec, std::size_t n) { op.Complete(ec, n); });
  {
    // Registered after the start, so an abort always follows it.
    Context::Registration reg;
    if (ctx) reg = ctx->OnCancel([&] { op.PostAbort(strand, abort, false); });
    op.WaitDone(strand, abort, deadline);
  }  // the registration is gone: no callback can post any more
  return op.Finish();
}

}  // namespace qorv::network::detail

#include "base/context.h"

#include <condition_variable>
#include <map>
#include <thread>
#include <utility>

namespace qorv {

namespace {

// The process's deadline timer: one thread fires every context deadline.
// The thread runs only while a context with a deadline of its own is
// alive (and a second longer, so that a stream of short-lived timeouts
// does not start a thread each); the next deadline starts a new one, after
// joining the old. The state is never destroyed, so contexts may be made
// and dropped during static destruction; the thread is joined at exit by
// timerEnd below, and a deadline set after that is treated as passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  // False when the timer has ended (the caller then cancels at once).
  bool Add(std::chrono::steady_clock::time_point when, const std::shared_ptr<Context>& ctx) {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    const bool earliest = timers_.empty() || when < timers_.begin()->first.first;
    timers_.emplace(Key{when, ctx.get()}, ctx);
    if (!running_) {
      // The old thread has left its loop under mu_ and takes it no more.
      if (thread_.joinable()) thread_.join();
      running_ = true;
      thread_ = std::thread([this] { run(); });
    } else if (earliest) {
      cv_.notify_one();
    }
    return true;
  }

  // Drops the entry of a context that goes away before its deadline (none
  // for a context whose deadline came from its parent or has fired).
  void Remove(std::chrono::steady_clock::time_point when, const Context* ctx) {
    std::lock_guard lock(mu_);
    if (timers_.erase(Key{when, ctx}) != 0 && timers_.empty()) cv_.notify_one();
  }

  // At exit: stops the thread and joins it.
  void End() {
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      thread = std::move(thread_);
      cv_.notify_one();
    }
    if (thread.joinable()) thread.join();
  }

 private:
  // A context's address is unique while it lives, and its entry goes
  // before it does.
  using Key = std::pair<std::chrono::steady_clock::time_point, const Context*>;
  static constexpr std::chrono::seconds kIdleLinger{1};

  void run() {
    std::unique_lock lock(mu_);
    while (!ended_) {
      if (timers_.empty()) {
        if (!cv_.wait_for(lock, kIdleLinger, [&] { return ended_ || !timers_.empty(); })) break;
        continue;
      }
      auto first = timers_.begin();
      // A copy: the entry may be removed while the wait has mu_ released.
      const std::chrono::steady_clock::time_point when = first->first.first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<Context> weak = std::move(first->second);
      timers_.erase(first);
      lock.unlock();
      // The context may be destroyed here, and its Remove takes mu_.
      if (ContextPtr ctx = weak.lock()) ctx->CancelWithCause(ErrDeadlineExceeded);
      lock.lock();
    }
    running_ = false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context>> timers_;  // guarded by mu_
  bool running_ = false;                          // the thread is in its loop; guarded by mu_
  bool ended_ = false;                            // guarded by mu_
  std::thread thread_;                            // guarded by mu_
};

// Joins the timer's thread when the program's static objects go.
struct DeadlineTimerEnd {
  ~DeadlineTimerEnd() { DeadlineTimer::Get().End(); }
} timerEnd;

}  // namespace

Context::Context() = default;

Context::~Context() {
  // Deregister from the parent before our members go away.
  parent_link_.reset();
  if (deadline_) DeadlineTimer::Get().Remove(*deadline_, this);
}

ContextPtr Context::Background() {
  static ContextPtr root = std::make_shared<Context>();
  return root;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  auto ctx = std::make_shared<Context>();
  if (parent) {
    ctx->parent_ = parent;
    ctx->deadline_ = parent->deadline_;
    std::weak_ptr<Context> weak = ctx;
    ctx->parent_link_ = parent->OnCancel([weak, p = parent.get()] {
      if (auto c = weak.lock()) c->cancel(p->Err(), p->Cause());
    });
  }
  return ctx;
}

ContextPtr Context::WithDeadline(const ContextPtr& parent,
                                 std::chrono::steady_clock::time_point deadline) {
  auto ctx = WithCancel(parent);
  if (!ctx->deadline_ || deadline < *ctx->deadline_) {
    ctx->deadline_ = deadline;
    if (deadline <= std::chrono::steady_clock::now()) {
      ctx->CancelWithCause(ErrDeadlineExceeded);
    } else if (!DeadlineTimer::Get().Add(deadline, ctx)) {
      ctx->CancelWithCause(ErrDeadlineExceeded);  // the process is exiting
    }
  }
  return ctx;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

void Context::Cancel() { cancel(ErrCanceled, ErrCanceled); }

void Context::CancelWithCause(Error cause) {
  Error err = cause.Is(ErrDeadlineExceeded) ? ErrDeadlineExceeded : ErrCanceled;
  cancel(err, cause.valid() ? cause : err);
}

void Context::cancel(Error err, Error cause) {
  {
    std::lock_guard lock(mu_);
    if (err_.valid()) return;
    err_ = err.valid() ? err : ErrCanceled;
    cause_ = cause.valid() ? cause : err_;
  }
  source_.request_stop();
}

Error Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

Error Context::Cause() const {
  std::lock_guard lock(mu_);
  return cause_;
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  return std::make_unique<std::stop_callback<std::function<void()>>>(source_.get_token(),
                                                                     std::move(fn));
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return cv.wait_for(lock, source_.get_token(), timeout, [] { return false; }) || Done();
}

void Context::Wait() const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, source_.get_token(), [] { return false; });
}

}  // namespace qorv

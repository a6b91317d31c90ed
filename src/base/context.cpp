#include "base/context.h"

#include <condition_variable>
#include <map>
#include <thread>

namespace qorv {

namespace {

// One thread fires every context deadline of the process. It is never
// destroyed, so contexts may outlive static destruction safely.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(std::chrono::steady_clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    if (!thread_started_) {
      thread_started_ = true;
      std::thread([this] { run(); }).detach();  // the timer of every deadline, never destroyed: it runs to the process's end
    }
    bool earliest = timers_.empty() || when < timers_.begin()->first;
    timers_.emplace(when, std::move(ctx));
    if (earliest) cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto weak = std::move(first->second);
      timers_.erase(first);
      lock.unlock();
      if (auto ctx = weak.lock()) ctx->CancelWithCause(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<Context>> timers_;
  bool thread_started_ = false;
};

}  // namespace

Context::Context() = default;

Context::~Context() {
  // Deregister from the parent before our members go away.
  parent_link_.reset();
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
    } else {
      DeadlineTimer::Get().Add(deadline, ctx);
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

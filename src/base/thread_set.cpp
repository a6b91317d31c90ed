#include "base/thread_set.h"

#include <algorithm>
#include <utility>

#include "base/panic_safe.h"

namespace qorv {

void ThreadSet::Go(std::string name, std::function<void()> body, PanicHandler on_panic) {
  auto returned = std::make_shared<std::atomic<bool>>(false);
  MutexLock lock(mu_);
  reapLocked();
  Entry entry;
  entry.returned = returned;
  // The thread touches nothing of the set: it may be let go (see JoinAll).
  entry.thread = std::thread([name = std::move(name), body = std::move(body), on_panic = std::move(on_panic),
                              returned]() mutable {
    auto st = RunSafe(name, body);
    if (!st && on_panic) on_panic(st.error());
    body = nullptr;  // what the body holds goes before the thread counts as returned
    on_panic = nullptr;
    returned->store(true, std::memory_order_release);
  });
  threads_.push_back(std::move(entry));
}

void ThreadSet::reapLocked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (!it->returned->load(std::memory_order_acquire)) {
      ++it;
      continue;
    }
    it->thread.join();
    it = threads_.erase(it);
  }
}

void ThreadSet::JoinAll() {
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::list<Entry> batch;
    {
      MutexLock lock(mu_);
      if (threads_.empty()) return;
      batch.swap(threads_);
    }
    // Outside mu_: a thread being joined may still start another one.
    for (auto& e : batch) {
      if (e.thread.get_id() == self) {
        e.thread.detach();  // the caller's own thread: it cannot wait for itself, and uses nothing of the set
      } else {
        e.thread.join();
      }
    }
  }
}

size_t ThreadSet::Running() const {
  MutexLock lock(mu_);
  return static_cast<size_t>(std::count_if(threads_.begin(), threads_.end(), [](const Entry& e) {
    return !e.returned->load(std::memory_order_acquire);
  }));
}

size_t ThreadSet::Unjoined() const {
  MutexLock lock(mu_);
  return threads_.size();
}

}  // namespace qorv

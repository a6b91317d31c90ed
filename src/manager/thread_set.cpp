#include "manager/thread_set.h"

#include <algorithm>
#include <vector>

namespace qorv::manager {

void ThreadSet::Go(std::string name, std::function<void()> body, PanicHandler on_panic) {
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  reapLocked();
  Entry entry;
  entry.returned = returned;
  entry.thread = std::thread([name = std::move(name), body = std::move(body),
                              on_panic = std::move(on_panic), returned] {
    withRecover(name, on_panic, body);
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
  for (;;) {
    std::list<Entry> batch;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return;
      batch.swap(threads_);
    }
    // Outside mu_: a thread being joined may still start another one.
    for (auto& e : batch) e.thread.join();
  }
}

size_t ThreadSet::Running() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(threads_.begin(), threads_.end(), [](const Entry& e) {
    return !e.returned->load(std::memory_order_acquire);
  }));
}

size_t ThreadSet::Unjoined() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace qorv::manager

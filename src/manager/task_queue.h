#pragma once
// TaskQueue: the concurrency limit of HTTP/FTP workers and the order in
// which queued tasks get a free slot. A task that finds no slot is marked
// "queued"; queued tasks start oldest first (creation time, then id) when a
// worker ends or the limit rises. The queue is the set of tasks in that
// status, so it lives in the task records; this component owns the limit
// and the order.
//
// Lock: none of its own; the limit is an atomic value. Threads: any.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "manager/task_registry.h"

namespace qorv::manager {

class TaskQueue {
 public:
  // A concurrency limit of exactly 0 in the settings means this.
  static constexpr int64_t kDefaultMaxConcurrentTasks = 5;

  // `configured` is the settings' value: 0 becomes the default, a negative
  // value (no limit) stays as it is.
  explicit TaskQueue(int64_t configured)
      : limit_(configured == 0 ? kDefaultMaxConcurrentTasks : configured) {}

  int64_t Limit() const { return limit_.load(std::memory_order_acquire); }
  // 0 or less: no limit.
  void SetLimit(int64_t limit) { limit_.store(limit, std::memory_order_release); }
  // Whether one more worker may run beside `running` ones.
  bool SlotFree(size_t running) const {
    const int64_t limit = Limit();
    return limit <= 0 || static_cast<int64_t>(running) < limit;
  }
  // The ids of the queued tasks in the order they get a slot.
  std::vector<std::string> QueuedInOrder(const TaskRegistry& tasks) const;

 private:
  std::atomic<int64_t> limit_;
};

}  // namespace qorv::manager

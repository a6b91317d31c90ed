/*
 * Copies each task update into a bounded queue and hands it to a handler on one background thread.
 * NotifyTask and NotifyTasks clone before send takes mu_, and dispatch pops one entry under the
 * lock, then calls deliver without it. Close refuses new senders, waits for those already inside,
 * and only then lets dispatch end, so every accepted entry is delivered.
 */
#include "torrent/core/bt_notifications.h"

#include <utility>

namespace qorv::torrent {
namespace {
thread_local bool delivering = false;
}  // namespace

bool TaskNotifier::DeliveringOnThisThread() { return delivering; }

// A capacity of 0 becomes 1; otherwise queue_.size() < 0 could never hold and the first sender
// would wait forever.
TaskNotifier::TaskNotifier(TaskUpdateHandler on_task, TasksUpdateHandler on_tasks, size_t capacity)
    : on_task_(std::move(on_task)), on_tasks_(std::move(on_tasks)), capacity_(capacity < 1 ? 1 : capacity) {
  if (!on_task_ && !on_tasks_) return;
  open_ = true;
  dispatcher_.Go("BT 任务通知分发", [this] { dispatch(); });
}

TaskNotifier::~TaskNotifier() { Close(); }

bool TaskNotifier::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

void TaskNotifier::NotifyTask(const Task& task) {
  if (!on_task_) return;
  send(Notification{.task = task.Clone(), .tasks = std::nullopt});
}

void TaskNotifier::NotifyTasks(const std::vector<Task>& tasks) {
  if (!on_tasks_) return;
  std::vector<Task> copies;
  copies.reserve(tasks.size());
  for (const auto& t : tasks) copies.push_back(t.Clone());
  send(Notification{.task = std::nullopt, .tasks = std::move(copies)});
}

void TaskNotifier::send(Notification n) {
  std::unique_lock lock(mu_);
  if (!open_) return;
  // Counted before the wait, which releases mu_, so Close sees this sender even while it sleeps.
  ++senders_;
  // A sender that got in before Close still delivers: Close waits for it
  // and the dispatcher keeps making room meanwhile.
  not_full_.wait(lock, [&] { return queue_.size() < capacity_; });
  queue_.push_back(std::move(n));
  not_empty_.notify_one();
  if (--senders_ == 0) idle_.notify_all();
}

void TaskNotifier::Close() {
  {
    std::unique_lock lock(mu_);
    open_ = false;
    idle_.wait(lock, [&] { return senders_ == 0; });
    draining_ = true;
    not_empty_.notify_all();
  }
  dispatcher_.JoinAll();
}

void TaskNotifier::dispatch() {
  for (;;) {
    Notification n;
    {
      std::unique_lock lock(mu_);
      not_empty_.wait(lock, [&] { return !queue_.empty() || draining_; });
      // An empty queue here means draining_ is set. Entries left at Close go first: three queued
      // means three more rounds before this returns.
      if (queue_.empty()) return;
      n = std::move(queue_.front());
      queue_.pop_front();
      not_full_.notify_one();
    }
    deliver(n);
  }
}

void TaskNotifier::deliver(const Notification& n) const {
  delivering = true;
  struct Reset {
    ~Reset() { delivering = false; }
  } reset;
  // A handler that throws loses only its own notification.
  try {
    if (n.task) {
      if (on_task_) on_task_(*n.task);
    } else if (n.tasks && on_tasks_) {
      on_tasks_(*n.tasks);
    }
  } catch (...) {
  }
}

}  // namespace qorv::torrent

#pragma once
// The BitTorrent task manager's update notifications.
//
// Every changed task record leaves the manager as a private copy through
// this queue: senders (commands, runners, awaiters) put copies in, one
// dispatcher thread hands them in order to the two update handlers. The
// queue holds kNotificationSlots entries; a sender waits while it is full,
// so a stalled handler stalls every sender once the queue has filled.
// That is why handlers must return promptly and never call the manager:
// a sender may hold the manager's command lock while it waits.
//
// Without handlers there is no queue and no dispatcher, and every
// notification is dropped at once. Close delivers what is queued (and what
// senders already waiting put in), then stops the dispatcher; later
// notifications are dropped without waiting.
//
// Thread-safe; the dispatcher holds no lock while it calls a handler. The
// notifier owns its dispatcher thread and joins it in Close.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/panic_safe.h"
#include "base/thread_set.h"
#include "torrent/core/bt_callbacks.h"

namespace qorv::torrent {

inline constexpr size_t kNotificationSlots = 128;

class TaskNotifier {
 public:
  // Starts the dispatcher when at least one handler is given.
  TaskNotifier(TaskUpdateHandler on_task, TasksUpdateHandler on_tasks,
               size_t capacity = kNotificationSlots);
  ~TaskNotifier();
  TaskNotifier(const TaskNotifier&) = delete;
  TaskNotifier& operator=(const TaskNotifier&) = delete;

  // Queues a copy of `task` for the task handler (dropped without one).
  void NotifyTask(const Task& task);
  // Queues copies of `tasks` for the list handler (dropped without one).
  void NotifyTasks(const std::vector<Task>& tasks);
  // Drains and stops the dispatcher; idempotent.
  void Close();
  // True while notifications are queued (handlers given, not closed).
  bool Open() const;
  // True on a dispatcher thread while it runs a handler, that is, with no
  // lock of the task manager held; handlers assert it before they call
  // code that must run outside those locks.
  static bool DeliveringOnThisThread();

 private:
  struct Notification {
    std::optional<Task> task;
    std::optional<std::vector<Task>> tasks;
  };
  void send(Notification n);
  void dispatch();
  void deliver(const Notification& n) const;

  // ---- Set at construction. ----
  const TaskUpdateHandler on_task_;
  const TasksUpdateHandler on_tasks_;
  const size_t capacity_;

  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::condition_variable idle_;  // a sender left while closing
  // ---- Guarded by mu_. ----
  std::deque<Notification> queue_;
  bool open_ = false;     // the queue exists and takes new notifications
  bool draining_ = false; // the dispatcher may end once the queue is empty
  int senders_ = 0;       // senders inside send()

  ThreadSet dispatcher_;
};

}  // namespace qorv::torrent

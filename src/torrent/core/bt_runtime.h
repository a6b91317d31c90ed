#pragma once
// TaskRuntime: the lifetime of one execution of a BitTorrent task.
//
// Each start of a task builds one runtime over the engine's torrent handle
// and the task's storage. The runtime runs the execution's background work
// (Go: one thread per piece of work, started through the panic-safe
// starter), refuses new work once it is stopping, and stops everything once
// and in a fixed order: stop data transfer, cancel the context, drop the
// handle, wait for the work, close the storage. A restart builds a new
// runtime with the next generation; there is no way back.
//
// Threads: Go, Stop and Wait may be called from any thread. The stop
// sequence runs up to the cancel on the first Stop's thread and finishes
// on a background thread of its own; Stop and Wait only wait for it, each
// bounded by its caller's context. The runtime takes none of the manager's
// locks. Shared (shared_ptr) by the manager, the runner and the awaiter;
// its threads keep it alive until they end.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/panic_safe.h"
#include "base/thread_set.h"
#include "base/mutex.h"
#include "torrent/core/bt_execution_handles.h"

namespace qorv::torrent {

class TaskRuntime : public std::enable_shared_from_this<TaskRuntime> {
 public:
  // A runtime whose context derives from `parent` (null: one that never
  // ends). `handle` and `storage` may be null. Nothing starts yet.
  static std::shared_ptr<TaskRuntime> New(const ContextPtr& parent, std::string task_id,
                                          uint64_t generation, std::shared_ptr<TorrentHandle> handle,
                                          std::unique_ptr<StorageOwner> storage);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  const std::string& TaskID() const { return task_id_; }
  uint64_t Generation() const { return generation_; }
  // Ends when the stop sequence begins (or the parent ends).
  const ContextPtr& Context() const { return ctx_; }
  // True once the stop sequence has ended.
  bool Stopped() const EXCLUDES(mu_);

  // Runs fn(Context()) on a thread of this runtime. Null fn: nothing, no
  // error. Once stopping: BT_RUNTIME_STOPPING "runtime_go", nothing runs.
  Status Go(std::string name, std::function<void(const ContextPtr&)> fn) EXCLUDES(mu_);
  // Starts the stop sequence unless it has begun, then waits for it to end
  // or for ctx (null: no limit) to end. Gives the stop outcome, or
  // BT_STOP_TIMEOUT "stop_runtime" when ctx ended first (the sequence goes
  // on in the background). Every call gives the same outcome once ended.
  Status Stop(const ContextPtr& ctx);
  // Waits like Stop without starting the sequence; BT_STOP_TIMEOUT
  // "wait_runtime" when ctx ends first.
  Status Wait(const ContextPtr& ctx);

 private:
  TaskRuntime(const ContextPtr& parent, std::string task_id, uint64_t generation,
              std::shared_ptr<TorrentHandle> handle, std::unique_ptr<StorageOwner> storage);
  void beginStop() EXCLUDES(mu_);
  void finishStop() EXCLUDES(mu_);
  // Waits for the end of the sequence or of ctx; true for the former.
  bool waitDone(const ContextPtr& ctx) const EXCLUDES(mu_);
  Status outcome() const EXCLUDES(mu_);

  // ---- Set at construction. ----
  const std::string task_id_;
  const uint64_t generation_;
  const ContextPtr ctx_;
  const std::shared_ptr<TorrentHandle> handle_;
  // Touched only by finishStop, which runs once.
  std::unique_ptr<StorageOwner> storage_;

  mutable Mutex mu_;
  mutable CondVar done_cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  Error stop_err_ GUARDED_BY(mu_);  // written once, right before done_

  std::once_flag stop_once_;
  ThreadSet work_;     // the work started through Go
  ThreadSet stopper_;  // the finishing half of the stop sequence
};

}  // namespace qorv::torrent

#pragma once
// Manager: the BitTorrent task manager.
//
// One per process, owned by the download task manager. It owns every
// BitTorrent task: the record (a copy of which goes to the store at every
// persisted change), the stored metainfo file, each execution of the task
// against the engine, and the queue of tasks waiting for a free slot under
// the active limit. It reaches everything else through bt_contracts.h.
//
// Every record it hands out (results, queries, notifications, the store)
// is a deep copy; no caller ever shares memory with the live records.
//
// Threads and locks:
// - Commands (create, update, start, pause, the second phase of recheck,
//   delete, export, reconfigure, rate limits, the active limit, resuming
//   seeding, queue scheduling, each awaiter's terminal write, Close) take
//   operations_ and keep it for their whole run. Queries take only mu_,
//   shared.
// - Each execution runs a runner thread (verification, then a sample every
//   statistics interval) and an awaiter thread (terminal state, then the
//   queue); the runner never takes operations_, the awaiter takes it only
//   after the runner has ended.
// - Lock order: operations_, then an execution's policy_mu, then mu_.
//   Separately: operations_, then engine_mu_, then whatever the engine
//   factory takes. engine_mu_ and mu_ are never held together. The
//   notifier's lock is innermost and held only to queue one element.
// - mu_ is released before the manager waits for an execution to stop,
//   creates or closes the engine, calls AddTask or queues a notification;
//   it is held while SaveBTTask runs at several places. Hence neither the
//   store, the update handlers nor the engine factory may call back.
//
// Time: every stored time stamp comes from the clock's wall time; the
// sampling ticker and the policy re-application interval use its
// monotonic time, and each sample reads the wall time afresh.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gosafe.h"
#include "torrent/core/bt_contracts.h"
#include "torrent/core/bt_notifications.h"
#include "torrent/core/bt_runtime.h"
#include "torrent/core/metainfo.h"
#include "torrent/core/records.h"
#include "torrent/core/task.h"

namespace qorv::torrent {

// Defaults of the manager's limits and intervals.
inline constexpr int kDefaultMaxActiveTasks = 5;
inline constexpr std::chrono::seconds kDefaultStopTimeout{30};
inline constexpr std::chrono::seconds kDefaultStatsInterval{1};
inline constexpr std::chrono::seconds kDefaultProgressPersistInterval{5};
// Pages of the details query.
inline constexpr int kMaxDetailPieceLimit = 500;

struct ManagerOptions {
  ContextPtr context;                                   // parent; null: background
  std::shared_ptr<Store> store;                         // required
  std::string metainfo_dir;                             // required; created 0700
  PreviewResolver resolve_preview;                      // null: no task can be created
  PreviewRemover remove_preview;                        // may be null
  SeedPolicyProvider seed_policy;                       // null: seeding off
  DownloadEngineFactory engine_factory;                 // null: no task can run
  TaskUpdateHandler on_task_updated;                    // may be null
  TasksUpdateHandler on_tasks_updated;                  // may be null
  int max_active_tasks = 0;                             // < 1: 5
  Duration stop_timeout{0};                             // <= 0: 30 s
  Duration stats_interval{0};                           // <= 0: 1 s
  Duration progress_persist_interval{0};                // <= 0: 5 s
  std::shared_ptr<Clock> clock;                         // null: the real clock
  TaskIDGenerator new_id;                               // null: NewTaskID
  std::shared_ptr<const TaskStorageServices> storage;  // required
};

struct EngineReconfigureOptions {
  int max_active_tasks = 0;  // the new active limit; < 1 means 5
  bool resume_active = false;  // restart the stopped tasks after the commit
  // Commits the new settings while no task runs and no engine exists.
  // Must not call the manager.
  std::function<Status()> apply;
};

// A task together with an error: a created task whose start failed, an
// updated task whose policy did not reach the engine.
struct TaskResult {
  std::optional<Task> task;
  Error error;
};

// "bt_" followed by 24 lower-case hex digits from 12 random bytes.
Result<std::string> NewTaskID();

// Lays `selections` over the task's files (BT_INVALID_TASK "update_bt_task"
// for an unknown or repeated index, an unknown priority, a selected
// padding file or nothing selected) and recomputes the selected sizes; a
// finished task that the change makes incomplete, or that gets a newly
// selected file, is paused with its data to be checked at the next start.
// Changes `task` in place, which must be the caller's own copy.
Status applyTaskDownloadPolicy(Task& task, const std::vector<FileSelection>& selections, bool sequential,
                               WallTime at);

class Manager {
 public:
  // Builds the manager, loads and repairs every stored record, and starts
  // the notification dispatcher when a handler is given. No task runs and
  // no engine exists yet.
  static Result<std::unique_ptr<Manager>> New(ManagerOptions options);
  // Closes the manager when Close was not called.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- Commands. ----
  // Creates a task from a preview token, saved "paused" (and started when
  // asked). On a failed start: the stored task and the start's error with
  // the detail "task_created".
  TaskResult CreateTask(const AddTaskRequest& req);
  // Changes the file selection, the sequential mode and the seed limits.
  TaskResult UpdateTask(const UpdateTaskRequest& req);
  Status StartTask(const std::string& id);
  // `ctx` bounds the wait for a running execution (default: the stop
  // timeout).
  Status PauseTask(const ContextPtr& ctx, const std::string& id);
  // Drops the resume checkpoint and starts the task again with a forced
  // verification.
  Status RecheckTask(const ContextPtr& ctx, const std::string& id);
  Result<DeleteTaskResult> DeleteTask(const ContextPtr& ctx, const DeleteTaskRequest& req);
  // Finishes the deletions an earlier run left pending, in id order.
  Status RecoverPendingDeletes(const ContextPtr& ctx);
  // Starts every complete task that should seed, in id order.
  Status ResumeStartupSeeding();
  // Stops every running task, closes the engine, commits new settings and
  // (when asked) starts the stopped tasks again.
  Status ReconfigureEngine(const ContextPtr& ctx, const EngineReconfigureOptions& opts);
  Status UpdateRateLimits(int64_t download, int64_t upload);
  void SetMaxActiveTasks(int limit, bool schedule);
  // Writes the task's stored metainfo to `path` (0644, atomic). For the
  // window's own save dialog only: never reachable with a caller-chosen
  // path from a remote interface (JSON-RPC, extension API).
  Status ExportTaskMetainfo(const std::string& id, const std::string& path);
  // Stops every execution and saves running tasks for the next start;
  // idempotent, every call gives the first call's outcome.
  Status Close();

  // ---- Queries (shared lock only). ----
  std::optional<Task> GetTask(const std::string& id) const;
  // Sorted by created time, then id.
  std::vector<Task> Tasks() const;
  Result<TaskDetails> GetTaskDetails(const std::string& id, int piece_offset, int piece_limit) const;
  ::qorv::torrent::GlobalDownloadStatus GlobalDownloadStatus() const;
  // The stored link of a magnet task, else one built from the metainfo.
  Result<std::string> GetTaskMagnetURI(const std::string& id) const;

 private:
  struct Execution;
  using ExecutionPtr = std::shared_ptr<Execution>;
  struct Outcome {
    bool completed = false;
    Error err;
  };
  class FirstResult;
  struct SampleClock;
  struct Reconfigured {
    bool committed = false;
    Error err;
  };

  explicit Manager(ManagerOptions& o);

  // bt_manager.cpp
  Status ensureOpen() const;
  WallTime now() const { return clock_->Now(); }
  Status ensureStoragePreflight(std::string_view operation, const std::string& task_id,
                                const std::string& save_root, int64_t bytes) const;
  // The bytes a start or a selection change still needs on disk.
  Result<int64_t> remainingBytes(std::string_view metainfo, const Task& task) const;
  Result<std::string> readTaskMetainfo(const Task* task) const;
  Status writeMetainfoFile(const std::string& path, std::string_view bytes) const;
  ContextPtr withStopTimeout(const ContextPtr& ctx) const;
  bool isCurrentLocked(const std::string& id, uint64_t generation) const;
  bool isThisExecutionLocked(const std::string& id, const ExecutionPtr& exec) const;
  Status persistAndNotifyTask(const Task& copy);
  void notifyTask(const Task& task) { notifier_->NotifyTask(task); }
  void notifyTasks();

  // bt_manager_create.cpp
  TaskResult createTaskLocked(const AddTaskRequest& req);
  Result<std::string> uniqueTaskID();
  std::string duplicateTaskIDLocked(std::string_view v1, std::string_view v2) const;
  Result<bool> pathTakenLocked(const std::string& path) const;

  // bt_manager_start.cpp
  Status startTask(const std::string& id);
  Status startChecksLocked(const std::string& id, bool* running) const;
  Result<std::shared_ptr<DownloadEngine>> getEngine();
  Status validateTaskStartPolicy(const Task& task, WallTime at) const;
  Error failStart(const std::string& id, uint64_t generation, Error err);
  Error persistStartPreflightFailure(const std::string& id, Error err);
  Status launchExecution(const std::string& id, uint64_t generation, const Task& checking,
                         EngineAddResult added);

  // bt_pipeline.cpp
  Outcome runExecution(const ExecutionPtr& exec, const std::string& id, FirstResult* first);
  Status verifyExecution(const ExecutionPtr& exec, const std::string& id, SampleClock& last,
                         const std::vector<EngineFile*>& files);
  Outcome sampleLoop(const ExecutionPtr& exec, const std::string& id, SampleClock& last,
                     const std::vector<EngineFile*>& files);
  bool updateCheckingProgress(const std::string& id, uint64_t generation, int64_t checked, int64_t total);
  Status beginDownloading(const ExecutionPtr& exec, const std::string& id, size_t engine_files);
  Status applyCurrentDownloadPolicy(const std::string& id, uint64_t generation,
                                    const std::shared_ptr<EngineTorrent>& torrent);

  // bt_sample.cpp
  Result<bool> sampleExecution(const ExecutionPtr& exec, const std::string& id,
                               const std::vector<EngineFile*>& files, const EngineStats& prev,
                               const EngineStats& cur, WallTime prev_at, WallTime cur_at);

  // bt_execution_end.cpp
  void awaitExecution(const std::string& id, const ExecutionPtr& exec, std::future<Outcome> outcome);
  Status persistExecutionTerminal(const Task& copy);
  void scheduleQueued();

  // bt_manager_update.cpp
  Status pauseTask(const ContextPtr& ctx, const std::string& id, bool* schedule);

  // bt_manager_delete.cpp
  Result<DeleteTaskResult> deleteTask(const ContextPtr& ctx, const DeleteTaskRequest& req);
  Error markDeleteFailed(const std::string& id, Error err);
  Result<std::vector<std::string>> deleteTaskData(const Task& task) const;
  Status removeTaskMetainfo(const Task& task) const;
  Status removeTaskResumeState(const Task& task, std::string_view operation, std::string_view code) const;

  // bt_manager_engine.cpp
  Reconfigured reconfigureEngineLocked(const ContextPtr& ctx, const EngineReconfigureOptions& opts);

  // ---- Set at construction. ----
  const ContextPtr ctx_;  // cancelled by Close; parent of every runtime
  const std::shared_ptr<Store> store_;
  const std::string metainfo_dir_;  // absolute, clean
  const PreviewResolver resolve_preview_;
  const PreviewRemover remove_preview_;
  const SeedPolicyProvider seed_policy_;
  const DownloadEngineFactory engine_factory_;
  const Duration stop_timeout_;
  const Duration stats_interval_;
  const Duration progress_persist_interval_;
  const std::shared_ptr<Clock> clock_;
  const TaskIDGenerator new_id_;
  const std::shared_ptr<const TaskStorageServices> storage_;
  std::unique_ptr<TaskNotifier> notifier_;

  std::mutex operations_;

  mutable std::shared_mutex mu_;
  // ---- Guarded by mu_. ----
  std::map<std::string, Task> tasks_;
  std::map<std::string, ExecutionPtr> executions_;
  std::map<std::string, uint64_t> generation_;
  std::set<std::string> force_verification_;
  int max_active_ = kDefaultMaxActiveTasks;
  bool closed_ = false;

  std::mutex close_mu_;
  std::condition_variable close_cv_;
  // ---- Guarded by close_mu_. ----
  bool close_done_ = false;
  Error close_err_;

  std::mutex engine_mu_;
  // ---- Guarded by engine_mu_. ----
  std::shared_ptr<DownloadEngine> engine_;

  TaskGroup awaiters_;  // one per running execution
};

}  // namespace qorv::torrent

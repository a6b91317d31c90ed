#pragma once
// Manager: the BitTorrent task manager.
//
// One per process, owned by the download task manager. It owns every
// BitTorrent task: the record (a copy of which goes to the store at every
// persisted change), the stored metainfo file, each execution of the task
// against the engine, and the queue of tasks waiting for a free slot under
// the active limit. It reaches everything else through the interfaces
// listed in core.h (bt_record_store.h, bt_download_engine.h, ...).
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
// - The members say which lock guards them and the private functions which
//   locks they need (base/mutex.h); a clang pass checks it.
//
// Time: every stored time stamp comes from the clock's wall time; the
// sampling ticker and the policy re-application interval use its
// monotonic time, and each sample reads the wall time afresh.

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_set.h"
#include "base/mutex.h"
#include "torrent/core/bt_download_engine.h"
#include "torrent/core/bt_manager_options.h"
#include "torrent/core/bt_notifications.h"
#include "torrent/core/detail/bt_task_files.h"
#include "torrent/core/detail/bt_task_record.h"
#include "torrent/core/records.h"
#include "torrent/core/task.h"

namespace qorv::torrent {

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
  using Execution = detail::BTExecution;  // detail/bt_execution.h
  using ExecutionPtr = std::shared_ptr<Execution>;
  using TaskRecord = detail::BTTaskRecord;  // detail/bt_task_record.h
  struct StoppingAll;  // the rest in detail/bt_execution.h
  struct Outcome;
  class FirstResult;
  struct SampleClock;
  struct Reconfigured;

  explicit Manager(ManagerOptions& o);

  // bt_manager.cpp: the open gate and the helpers of every command.
  Status ensureOpen() const EXCLUDES(mu_);
  WallTime now() const { return clock_->Now(); }
  ContextPtr withStopTimeout(const ContextPtr& ctx) const;
  Status persistAndNotifyTask(const Task& copy);
  void notifyTask(const Task& task) { notifier_->NotifyTask(task); }
  void notifyTasks() EXCLUDES(mu_);

  // bt_task_records.cpp: lookups and changes of records_.
  const TaskRecord* findLocked(const std::string& id) const REQUIRES_SHARED(mu_);
  TaskRecord* findForWriteLocked(const std::string& id) REQUIRES(mu_);
  int activeCountLocked() const REQUIRES_SHARED(mu_);
  // The task exists and its execution carries `generation`.
  bool isCurrentLocked(const std::string& id, uint64_t generation) const REQUIRES_SHARED(mu_);
  // The task exists and `exec` is its registered execution.
  bool isThisExecutionLocked(const std::string& id, const ExecutionPtr& exec) const REQUIRES_SHARED(mu_);
  // Unregisters `exec` when it is the task's execution; gives whether it was.
  bool endExecutionLocked(const std::string& id, const ExecutionPtr& exec) REQUIRES(mu_);
  // Marks every running task that is not being deleted "stopping" (a
  // seeder's session finished instead).
  StoppingAll markAllStoppingLocked() REQUIRES(mu_);

  // bt_manager_create.cpp: creation in its steps (the preview, the files'
  // plan, the stored record).
  struct CreatePlan;
  TaskResult createTaskLocked(const AddTaskRequest& req) REQUIRES(operations_);
  // The preview behind the token; refused when a task of its info hash exists.
  Result<std::shared_ptr<const PreviewSource>> resolveCreatePreview(const AddTaskRequest& req)
      REQUIRES(operations_) EXCLUDES(mu_);
  // The chosen files under the save root, with the disk space they need.
  Result<CreatePlan> planCreatedFiles(const AddTaskRequest& req, const PreviewSource& source)
      REQUIRES(operations_) EXCLUDES(mu_);
  // The metainfo file and the record, both or neither; then the record joins records_.
  Status storeCreatedTask(const Task& task, std::string_view metainfo_bytes) REQUIRES(operations_) EXCLUDES(mu_);
  Result<std::string> uniqueTaskID() EXCLUDES(mu_);
  std::string duplicateTaskIDLocked(std::string_view v1, std::string_view v2) const REQUIRES_SHARED(mu_);
  Result<bool> pathTakenLocked(const std::string& path) const REQUIRES_SHARED(mu_);

  // bt_manager_start.cpp
  Status startTask(const std::string& id) REQUIRES(operations_) EXCLUDES(mu_);
  Status startChecksLocked(const std::string& id, bool* running) const REQUIRES_SHARED(mu_);
  Result<std::shared_ptr<DownloadEngine>> getEngine() REQUIRES(operations_) EXCLUDES(engine_mu_);
  Error failStart(const std::string& id, uint64_t generation, Error err) REQUIRES(operations_) EXCLUDES(mu_);
  Error persistStartPreflightFailure(const std::string& id, Error err) REQUIRES(operations_) EXCLUDES(mu_);

  // bt_execution_start.cpp: hands a started task to its runner and awaiter.
  Status launchExecution(const std::string& id, uint64_t generation, const Task& checking,
                         EngineAddResult added) REQUIRES(operations_) EXCLUDES(mu_);

  // bt_pipeline.cpp: one execution's run (the runner; never operations_).
  Outcome runExecution(const ExecutionPtr& exec, const std::string& id, FirstResult* first);
  Status verifyExecution(const ExecutionPtr& exec, const std::string& id, SampleClock& last,
                         const std::vector<EngineFile*>& files);
  Outcome sampleLoop(const ExecutionPtr& exec, const std::string& id, SampleClock& last,
                     const std::vector<EngineFile*>& files);
  bool updateCheckingProgress(const std::string& id, uint64_t generation, int64_t checked, int64_t total)
      EXCLUDES(mu_);
  Status beginDownloading(const ExecutionPtr& exec, const std::string& id, size_t engine_files) EXCLUDES(mu_);
  Status applyCurrentDownloadPolicy(const std::string& id, uint64_t generation,
                                    const std::shared_ptr<EngineTorrent>& torrent) EXCLUDES(mu_);

  // bt_sample.cpp
  Result<bool> sampleExecution(const ExecutionPtr& exec, const std::string& id,
                               const std::vector<EngineFile*>& files, const EngineStats& prev,
                               const EngineStats& cur, WallTime prev_at, WallTime cur_at) EXCLUDES(mu_);

  // bt_execution_end.cpp
  void awaitExecution(const std::string& id, const ExecutionPtr& exec, std::future<Outcome> outcome)
      EXCLUDES(operations_, mu_);
  Status persistExecutionTerminal(const Task& copy) REQUIRES(operations_) EXCLUDES(mu_);
  void scheduleQueued() EXCLUDES(operations_, mu_);

  // bt_manager_update.cpp
  Status pauseTask(const ContextPtr& ctx, const std::string& id, bool* schedule) REQUIRES(operations_)
      EXCLUDES(mu_);

  // bt_manager_delete.cpp
  Result<DeleteTaskResult> deleteTask(const ContextPtr& ctx, const DeleteTaskRequest& req)
      REQUIRES(operations_) EXCLUDES(mu_);
  Error markDeleteFailed(const std::string& id, Error err) REQUIRES(operations_) EXCLUDES(mu_);

  // bt_manager_engine.cpp
  Reconfigured reconfigureEngineLocked(const ContextPtr& ctx, const EngineReconfigureOptions& opts)
      REQUIRES(operations_) EXCLUDES(mu_, engine_mu_);
  // Stops every execution and leaves its task at rest (paused, or completed
  // for a seeder); gives the tasks to start again, or every failure.
  Result<std::vector<std::string>> stopAllForReconfigure(const ContextPtr& ctx) REQUIRES(operations_)
      EXCLUDES(mu_);
  // Closes the engine; the next start opens one with the new settings.
  Status closeEngineForReconfigure() REQUIRES(operations_) EXCLUDES(engine_mu_);

  // ---- Set at construction. ----
  const ContextPtr ctx_;  // cancelled by Close; parent of every runtime
  const std::shared_ptr<Store> store_;
  const detail::BTTaskFiles files_;  // the metainfo folder (absolute, clean), the storage services
  const PreviewResolver resolve_preview_;
  const PreviewRemover remove_preview_;
  const SeedPolicyProvider seed_policy_;
  const DownloadEngineFactory engine_factory_;
  const Duration stop_timeout_;
  const Duration stats_interval_;
  const Duration progress_persist_interval_;
  const std::shared_ptr<Clock> clock_;
  const TaskIDGenerator new_id_;
  std::unique_ptr<TaskNotifier> notifier_;

  // Serialises every command; taken before mu_ and engine_mu_.
  Mutex operations_ ACQUIRED_BEFORE(mu_, engine_mu_);

  mutable SharedMutex mu_;
  std::map<std::string, TaskRecord> records_ GUARDED_BY(mu_);
  int max_active_ GUARDED_BY(mu_) = kDefaultMaxActiveTasks;
  bool closed_ GUARDED_BY(mu_) = false;

  Mutex close_mu_;
  CondVar close_cv_;
  bool close_done_ GUARDED_BY(close_mu_) = false;
  Error close_err_ GUARDED_BY(close_mu_);

  // Never held together with mu_.
  Mutex engine_mu_;
  std::shared_ptr<DownloadEngine> engine_ GUARDED_BY(engine_mu_);

  ThreadSet awaiters_;  // one per running execution; Close waits for them
};

}  // namespace qorv::torrent

#pragma once
// DownloadManager: the one object of the process that owns every HTTP/FTP
// task, the settings store, the global speed limiter, the task database
// (or the JSON fallback list) and the worker and checksum bookkeeping.
//
// Lifetime: built once by NewDownloadManagerWithOptions (never fails; a
// failed step logs a line and leaves its part empty), given its run context
// by SetContext, and brought to rest once by Shutdown. It owns everything
// it creates; nothing is released before Shutdown.
//
// Threads: every UI binding, server handler, download worker (its progress
// callback runs on the chunk worker's thread) and background save calls in
// concurrently; the locks below and the admission gate serialise them.
// Setters (SetContext, SetEventEmitter, ...) are called by the start-up
// code before other threads use the manager.
//
// Lock order: lifecycle_mu_ or task_lifecycle_mu_, then persistence_mu_,
// then mu_, then a task's state lock (and, for a running task, its
// downloader's scheduler lock before the state lock). The admission gate's
// lock is taken alone. No lock is held while waiting for admitted
// operations, workers or checksum jobs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gosafe.h"
#include "base/json.h"
#include "config/download_config.h"
#include "config/settings_manager.h"
#include "downloader/checksum.h"
#include "downloader/download_task.h"
#include "downloader/probe.h"
#include "manager/done_signal.h"
#include "manager/file_category_match.h"
#include "manager/log_capture.h"
#include "manager/notification_service.h"
#include "manager/operation_admission.h"
#include "manager/task_id.h"
#include "network/speed_limiter.h"

namespace qorv::downloader {
class Downloader;
}

namespace qorv::manager {

class BoltStore;
using DownloaderPtr = std::shared_ptr<downloader::Downloader>;

class DownloadManager;

// A remote-control server the manager starts at its construction step and
// stops at shutdown (the aria2 JSON-RPC server). Built by a factory the
// application installs, so the manager does not depend on the servers.
class ManagedServer {
 public:
  virtual ~ManagedServer() = default;
  virtual Status Start(int64_t port) = 0;
  virtual Status Stop() = 0;
  virtual bool IsRunning() const = 0;
};

// What a server needs of the manager's internals.
struct ManagerHooks {
  std::function<void(const std::string& name, const Json& payload)> emit_event;
  std::function<void()> activate_window;
  // The admission refusal for `action` once shutdown or a reset began.
  std::function<Status(std::string_view action)> start_allowed;
};

using ManagedServerFactory =
    std::function<std::unique_ptr<ManagedServer>(DownloadManager&, ManagerHooks)>;

struct DownloadManagerOptions {
  bool headless = false;
  // The data folder of the settings file, the task database, the JSON
  // fallback list and the BitTorrent folder; empty: config::DataDir().
  std::string data_dir;
  // Time source of task ids, the progress monitor's ticks and speed
  // samples and the notification debounce; the real clock when null.
  std::shared_ptr<Clock> clock;
  // Builds the aria2 JSON-RPC server; none when empty.
  ManagedServerFactory aria2_server_factory;
  // Whether SetContext, outside headless mode, captures the process's
  // standard streams and logger into app_log events (SetupLogRedirection).
  // The capture takes over the whole process's output, so it is off here
  // unless the desktop start-up asks for it; the NewDownloadManagerWithOptions
  // overload taking the headless flag turns it on for a GUI manager.
  bool capture_process_output = false;
};

// Sends one named UI event; installed by the desktop shell.
using EventEmitter = std::function<void(const std::string& name, const Json& payload)>;
// Fed once a second by the monitor: active tasks, total bytes per second,
// overall progress 0..1.
using GlobalStatusCallback = std::function<void(int active, double speed, double progress)>;

class DownloadManager {
 public:
  // How long stopping operations wait for an old worker.
  static constexpr std::chrono::seconds kWorkerStopTimeout{2};
  // A concurrency limit of exactly 0 in the settings means this.
  static constexpr int64_t kDefaultMaxConcurrentTasks = 5;
  // Names inside the data folder.
  static constexpr const char* kTasksJSONFileName = "tasks.json";

  // Builds the manager over the per-user data folder.
  static std::unique_ptr<DownloadManager> NewDownloadManagerWithOptions(bool headless);
  static std::unique_ptr<DownloadManager> NewDownloadManagerWithOptions(
      DownloadManagerOptions options);

  // Shuts down when that has not happened yet.
  ~DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // ---- start-up ----
  // Sets the run context (a background context when null). From then on
  // HTTP/FTP tasks can start and task events reach the UI. Called once.
  void SetContext(ContextPtr ctx);
  ContextPtr RunContext() const { return ctx_; }
  void SetNotificationIcon(std::string path);
  void SetOnActivate(std::function<void()> hook);
  void SetOnGlobalStatusUpdate(GlobalStatusCallback callback);
  void SetEventEmitter(EventEmitter emitter);
  // Installs the desktop notification service (or none) and its response
  // handler, which brings the main window back. Stores nothing headless.
  void SetNotificationService(std::shared_ptr<NotificationService> service);
  // Checks the permission to notify and asks for it when needed; only logs
  // the outcome. Run by the shell on a background task once the application
  // has started; does nothing headless.
  void EnsureNotificationAuthorization();
  // True clears the emitter, the activate hook, the notification service
  // and the icon; start-up passes
  // the mode to the constructor instead.
  void SetHeadlessMode(bool headless);
  bool IsHeadlessMode() const { return headless_mode_.load(std::memory_order_acquire); }
  // Captures the process's standard output, standard error and logger
  // through a pipe (log_capture.cpp): every chunk is copied unchanged to the
  // old standard output and every line goes to the UI as app_log, without
  // the logger's date and time and, while log_level is "info", without the
  // "[DEBUG]" lines. Never fails visibly: without a pipe the streams stay
  // as they were. The capture outlives Shutdown; this manager stops feeding
  // it when destroyed.
  void SetupLogRedirection();

  // ---- shutdown ----
  // Runs the ordered teardown once per process and returns its result;
  // later and concurrent calls return the same result.
  Status Shutdown();

  // ---- persistence ----
  // Full snapshot of every HTTP/FTP task into the database, or into the JSON
  // fallback list without one.
  Status SaveTasks();
  // Loads and repairs the stored tasks (run once by construction).
  Status LoadTasks();

  // ---- accessors ----
  config::SettingsManager& Settings() const { return *settings_; }
  const std::shared_ptr<network::SpeedLimiter>& GlobalLimiter() const { return limiter_; }
  const std::string& DataDirectory() const { return data_dir_; }
  // The JSON fallback list and migration source, inside the data folder.
  const std::string& TasksJSONPath() const { return tasks_json_path_; }
  // False while the manager runs on the JSON fallback (or after shutdown).
  bool HasTaskDatabase() const;
  int64_t MaxConcurrentTasks() const;
  // Copies of every task in creation order (created_time, then id).
  std::vector<downloader::TaskPtr> TaskSnapshots() const;
  // The aria2 JSON-RPC server; null when no factory was installed.
  ManagedServer* GetRPCServer() const { return rpc_server_.get(); }

  // ---- HTTP/FTP task creation (task_create.cpp) ----
  // Adds a new "paused" task for `url` and returns the live record (read it
  // again later through GetTask, which copies). `save_path` empty or equal
  // to the default folder lets a matching file category choose the folder;
  // `options` may be null (the defaults). CreateTask probes the URL first
  // and returns the probe's error unchanged; CreateTaskWithMeta uses the
  // caller's probe result instead and writes the file name it used back
  // into it. Either fails with "应用正在退出或重置，无法创建任务" once
  // shutdown has begun and stores nothing on any failure. Emits
  // task_updated and starts a background save.
  Result<downloader::TaskPtr> CreateTask(const std::string& url, const std::string& save_path,
                                         const config::DownloadConfig* options);
  Result<downloader::TaskPtr> CreateTaskWithMeta(const std::string& url, const std::string& save_path,
                                                 const config::DownloadConfig* options,
                                                 downloader::FileMetadata* metadata);

  // ---- HTTP/FTP task start and queue (task_start.cpp, task_worker.cpp,
  // task_queue.cpp) ----
  // Starts the task's worker, or marks it "queued" when the concurrency
  // limit is reached (queued tasks start oldest first as workers end or the
  // limit rises). A running task is left alone; a paused task whose worker
  // is still winding down is waited for (up to 2 s). Errors: the refusal
  // "应用正在退出或重置，无法启动任务", "下载上下文未初始化，请先完成应用启动"
  // before SetContext, "task not found", the resume-file checks, and the
  // disk-space error (the task is then "failed").
  Status StartTask(const std::string& id);

  // ---- queries, limits, probing, edits (task_queries.cpp,
  // task_config_edit.cpp) ----
  // Copies of every task in creation order. Never fails, never admitted.
  std::vector<downloader::TaskPtr> GetTasks() const;
  // A copy of one task (a running one with its live chunks); null when the
  // id is unknown.
  downloader::TaskPtr GetTask(const std::string& id) const;
  // Copies of the tasks whose status is listed (all for an empty list), in
  // creation order: created_time, then id.
  std::vector<downloader::TaskPtr> sortedTasksByStatuses(
      std::span<const downloader::TaskStatus> statuses) const;
  // Bytes per second for all downloads together (0 or less: none); stored
  // in the settings. Does nothing once shutdown has begun.
  void SetGlobalSpeedLimit(int64_t limit);
  // Running workers allowed at once (0 or less: no limit); stored in the
  // settings, then queued tasks start while the new limit allows. Running
  // workers above a lowered limit keep running.
  void SetMaxConcurrentTasks(int64_t limit);
  int64_t GetMaxConcurrentTasks() const;
  // Probes a URL before any task exists; stores nothing. Never admitted.
  Result<downloader::FileMetadata> ProbeURL(const std::string& url,
                                            const config::DownloadConfig* options) const;
  // Changes a stopped task's request options. Errors: the refusal
  // "应用正在退出或重置，无法更新任务配置", "任务配置不能为空",
  // "任务不存在: <id>", "安全拦截：由于任务正在运行，无法修改参数，请先暂停"
  // and, while a cancelled worker still winds down,
  // "任务仍在停止中，请稍后再修改参数".
  Status UpdateTaskConfig(const std::string& id, const config::DownloadConfig* options);

  // ---- pause, delete, clean, reset (task_pause.cpp, task_delete.cpp,
  // task_clean.cpp, task_reset.cpp) ----
  // Cancels the task's worker (which winds down on its own) and marks it
  // "paused"; a finished or failed task without a worker keeps its status.
  // Saves in the background and emits task_updated. Does nothing once
  // shutdown has begun.
  void PauseTask(const std::string& id);
  // Pauses every "queued" and every "downloading" task; saves and emits
  // only when something changed. Does nothing once shutdown has begun.
  void PauseAllTasks();
  // Starts every "paused" or "queued" task oldest first, ignoring errors;
  // those beyond the concurrency limit queue.
  void StartAllTasks();
  // Stops the task, waits (up to 2 s) for its worker, removes its file when
  // asked (a file already gone is fine) and then its record. Errors: the
  // refusal "应用正在退出或重置，无法删除任务",
  // "等待任务停止超时，未删除任务；请稍后重试" (the task stays, paused),
  // "任务未移除，删除文件失败: <cause>" and "删除任务记录失败: <cause>"
  // (the task stays). An unknown id is no error. Emits nothing.
  Status DeleteTask(const std::string& id, bool delete_file);
  // Removes the "completed" tasks whose file no longer exists (all, or
  // among `ids`) and gives how many went. 0 once shutdown has begun.
  int CleanDeletedTasks();
  int CleanDeletedTasksByIDs(const std::vector<std::string>& ids);
  // Stops the task, waits (up to 2 s) for its worker and replaces it by a
  // fresh "queued" record without chunks or progress, last in creation
  // order; the file on disk is rewritten by the next run. Saved before it
  // returns. Errors: the refusal "应用正在退出或重置，无法重置任务",
  // "等待任务停止超时，未重置任务；请稍后重试", "task not found" and
  // "保存重置任务失败: <cause>" (the old record is back).
  Status ResetTask(const std::string& id);

  // ---- UI log lines and debug data (task_events.cpp, debug_task.cpp) ----
  // Sends one log line to the window as app_log while an emitter is
  // installed.
  void EmitLog(const std::string& line) const;
  // Adds an in-memory sample task for the debug switch: id "debug-<file
  // name>-<created, Unix ns>", the file in the temporary folder, default
  // request options. Nothing is probed, started, saved or emitted; a
  // running status makes it part of the monitor's passes.
  void InjectDebugTask(const std::string& file_name, const std::string& url, int64_t total_size,
                       int64_t downloaded, double progress, downloader::TaskStatus status,
                       const std::string& error_message, WallTime created_time);

  // ---- checksums (task_checksum.cpp) ----
  // At most one checksum operation runs per task; each runs on the caller's
  // thread without a manager lock. Shared errors: "应用正在退出或重置，无法校验文件"
  // once shutdown or a factory reset has begun, "任务不存在: <id>",
  // "任务正在校验: <id>" while another one runs for the task, and the hashing
  // errors (empty or unknown algorithm, unreadable file).
  // Verifies a "completed" task's file ("任务未完成，无法校验" otherwise)
  // against `expected`; algorithm and digests compare trimmed and in lower
  // case. Reads the whole file: a cancel does not stop it.
  Result<downloader::ChecksumResult> VerifyFileChecksum(const std::string& id,
                                                        std::string_view algorithm,
                                                        std::string_view expected);
  // The lower-case hexadecimal digest of the task's file, in any status.
  // Cancelled by CancelComputeChecksum, shutdown or factory reset: then the
  // context's cancellation error.
  Result<std::string> ComputeFileChecksum(const std::string& id, std::string_view algorithm);
  // Cancels the task's running checksum operation; nothing (and no log
  // line) without one.
  void CancelComputeChecksum(const std::string& id);

 private:
  friend class DownloadManagerTestPeer;

  explicit DownloadManager(DownloadManagerOptions options);
  void construct();
  // Builds the servers and starts the enabled ones (remote_servers.cpp).
  void startRemoteServers(const config::AppSettings& settings);
  void stopRemoteServers(std::vector<Error>& errs);

  // ---- admission (every mutating entry point) ----
  bool beginManagerOperation() { return admission_.Begin(); }
  void endManagerOperation() { admission_.End(); }
  void stopOperationAdmissionAndWait() { admission_.CloseAndWait(); }

  // ---- worker bookkeeping (the task start registers, the worker's finish
  // step unregisters; callers hold mu_ for writing) ----
  struct ActiveWorker {
    uint64_t generation = 0;
    std::function<void()> cancel;  // cancels the worker's context
    DownloaderPtr downloader;      // the run's engine; may be null before it exists
  };
  struct WorkerTicket {
    uint64_t generation = 0;
    DoneSignalPtr done;  // closed by finishWorkerLocked
  };
  // Makes a new current worker of `id`: the next generation, a fresh done
  // signal. A previous worker that has not finished yet stays awaited by
  // shutdown.
  WorkerTicket registerWorkerLocked(const std::string& id, std::function<void()> cancel,
                                    DownloaderPtr downloader);
  // The finish of a worker: drops its running entry when it is still the
  // current one and closes its done signal.
  void finishWorkerLocked(const std::string& id, const WorkerTicket& ticket);
  // The snapshot of a managed task: through its worker's downloader while
  // one is registered, else the plain copy. Caller holds mu_.
  downloader::TaskPtr snapshotManagedTaskLocked(const std::string& id,
                                                const downloader::TaskPtr& task) const;
  std::vector<downloader::TaskPtr> snapshotAllTasksLocked() const;

  // ---- persistence ----
  // Caller holds persistence_mu_.
  Status saveTasksWithPersistenceLock();
  // Starts an admitted background snapshot ("保存任务状态").
  void triggerSave();
  // The progress write of a running worker, on its chunk worker's thread.
  // Writes only while `generation` is the task's current worker and the
  // database is open.
  Status saveWorkerProgress(const downloader::TaskPtr& task, const DownloaderPtr& downloader,
                            uint64_t generation);
  // Removes the task (only `expected` when given) and its record; puts it
  // back when the record cannot be removed.
  Status deleteTaskRecord(const std::string& id, const downloader::TaskPtr& expected);
  Status loadTasksJSON();
  // Inserts prepared tasks; caller holds mu_ for writing. Gives the count.
  int insertLoadedTasksLocked(std::vector<downloader::TaskPtr> tasks);
  Status saveTasksJSONSnapshot(const std::vector<downloader::TaskPtr>& tasks) const;

  Status shutdown();

  // ---- task creation ----
  config::DownloadConfig mergeCfg(const config::DownloadConfig* options) const;
  ResolvedSavePath resolveTaskSavePath(const std::string& url, const std::string& requested,
                                       const config::DownloadConfig* options,
                                       const downloader::FileMetadata* metadata) const;
  Result<downloader::TaskPtr> createTaskInternal(const std::string& url, const std::string& save_path,
                                                 config::DownloadConfig merged,
                                                 downloader::FileMetadata& metadata);
  // Caller holds mu_ (for writing when it then inserts the task).
  bool isPathConflictLocked(const std::string& path) const;
  std::string ensureUniquePathLocked(const std::string& path) const;
  void applyProbeThreadCountDecision(const downloader::TaskPtr& task,
                                     const downloader::FileMetadata& metadata);

  // ---- task start, worker and queue ----
  Status startTask(const std::string& id, bool only_if_queued);
  DownloaderPtr buildTaskDownloader(const config::AppSettings& settings) const;
  // The partial file of a task with chunks must still be a regular file of
  // the task's size.
  Status validateResumeFile(const downloader::TaskPtr& task) const;
  // True when `done` closed within `timeout` (at once for null).
  static bool waitForDownloadWorker(const DoneSignalPtr& done, Duration timeout);
  Duration workerStopTimeout() const;
  void startDownloadWorker(const std::string& id, const downloader::TaskPtr& task, const ContextPtr& ctx,
                           const DownloaderPtr& downloader, const WorkerTicket& ticket,
                           const config::AppSettings& settings);
  bool shouldRefreshProbeBeforeStart(const downloader::TaskPtr& task) const;
  Status refreshTaskProbe(const std::string& id, const downloader::TaskPtr& task, uint64_t generation,
                          const config::AppSettings& settings);
  Status runDownloadWorker(const std::string& id, const downloader::TaskPtr& task, const ContextPtr& ctx,
                           const DownloaderPtr& downloader, uint64_t generation,
                           const config::AppSettings& settings);
  // Run once per worker, on its thread.
  void finishDownloadWorker(const std::string& id, const WorkerTicket& ticket,
                            const downloader::TaskPtr& task, Status outcome);
  // Removes the worker's registration; true when it still owned the task.
  // Caller holds mu_ for writing.
  bool releaseWorkerLocked(const std::string& id, const WorkerTicket& ticket);
  void tryStartQueuedTasks();
  bool concurrencySlotFree(int64_t limit) const;

  // ---- UI events (task_events.cpp) ----
  // Sends one event through the installed emitter under panic recovery.
  void emitEvent(const std::string& name, const Json& payload) const;
  // The installed emitter, or null.
  std::shared_ptr<const EventEmitter> eventEmitter() const;
  // A copy of `task` while it is the record stored under its id, else null.
  downloader::TaskPtr snapshotTaskForEmit(const downloader::TaskPtr& task) const;
  // task_updated with the task's copy, once the run context is set.
  void emitTaskUpdate(const downloader::TaskPtr& task) const;
  // tasks_updated with copies of the downloading, probing and merging
  // tasks, once the run context is set; nothing for an empty list.
  void emitBulkUpdate() const;

  // ---- log capture and checksums (log_capture.cpp, task_checksum.cpp) ----
  // One captured line as app_log (see appLogText); on the capture's reader
  // thread.
  void emitAppLog(std::string_view line) const;
  // A registered checksum operation of one task.
  struct ChecksumOperation {
    std::string path;
    ContextPtr ctx;  // cancelled by CancelComputeChecksum, shutdown and reset
    // Cancels ctx, removes the registration and closes its done signal; run
    // once, after the hashing, whatever its outcome.
    std::function<void()> finish;
  };
  // Registers a checksum operation of `id` under mu_.
  Result<ChecksumOperation> beginChecksumOperation(const std::string& id, bool require_completed);

  // ---- progress monitor (task_monitor.cpp) ----
  // Once a second until stop_monitor_ closes: calculateSpeeds, then
  // emitBulkUpdate. Runs on its own background task.
  void monitorLoop();
  // One pass of smoothed speeds and ETAs over the downloading tasks, then
  // the global status callback (outside mu_, under panic recovery).
  void calculateSpeeds();

  // ---- completion notifications (task_notify.cpp,
  // notification_authorization.cpp) ----
  struct NotificationAuthorization {
    bool supported = false;
    bool requested = false;
    bool authorized = false;
    Error err;
  };
  // Counts one completed file and (re)starts the debounce timer; called by
  // the worker's finish step.
  void triggerDownloadCompleteNotification(const std::string& file_name);
  // The expiry of debounce timer `timer`: one notification for what was
  // counted, unless a later completion replaced the timer.
  void flushDownloadCompleteNotification(const ContextPtr& timer);
  void sendNotification(const std::string& title, const std::string& body,
                        const std::string& icon_path);
  void handleNotificationResponse(const NotificationResponse& response);
  static NotificationAuthorization ensureNotificationAuthorization(std::string_view platform,
                                                                   NotificationService* service);
  // The permission step for `platform` with its outcome's log line.
  void logNotificationAuthorization(std::string_view platform);
  // "<prefix>-<now in Unix ns>".
  std::string newNotificationID(std::string_view prefix) const;
  // Removes the response handler, cancels pending timers and waits for the
  // monitor, timers and sends; the destructor's last step.
  void stopBackgroundTasks();

  // ---- pause, delete, clean, reset ----
  // Cancels the worker (its registration stays until its finish step) and
  // sets "paused" where a run was on its way; gives the live task or null.
  // Caller holds task_lifecycle_mu_.
  downloader::TaskPtr pauseTask(const std::string& id);
  // nullopt: every task is a candidate.
  int cleanDeletedTasks(std::optional<std::set<std::string>> ids);

  // A new unique task id (decimal Unix nanoseconds).
  std::string newTaskID() { return task_ids_.Next(); }

  // ---- set at construction ----
  const std::string data_dir_;
  const std::string tasks_json_path_;
  const std::shared_ptr<Clock> clock_;
  std::unique_ptr<config::SettingsManager> settings_;
  std::shared_ptr<network::SpeedLimiter> limiter_;
  TaskIDGenerator task_ids_;
  const DoneSignalPtr stop_monitor_ = std::make_shared<DoneSignal>();
  std::atomic<bool> headless_mode_{false};

  // ---- set once during start-up, read without a lock afterwards ----
  ContextPtr ctx_;
  std::function<void()> on_activate_;
  std::string notification_icon_;
  // Shared with the shell, which may keep it for its own lifecycle calls.
  std::shared_ptr<NotificationService> notification_service_;

  // ---- guarded by mu_ ----
  mutable std::shared_mutex mu_;
  std::map<std::string, downloader::TaskPtr> tasks_;
  // Running workers: their cancel functions (their count is what the
  // concurrency limit counts) and their downloaders.
  std::map<std::string, ActiveWorker> active_tasks_;
  std::map<std::string, uint64_t> worker_generations_;
  uint64_t worker_generation_ = 0;
  std::map<std::string, DoneSignalPtr> worker_dones_;
  std::vector<DoneSignalPtr> stale_worker_dones_;  // replaced before they closed
  std::map<std::string, std::function<void()>> checksum_cancels_;
  std::map<std::string, DoneSignalPtr> checksum_dones_;
  ManagedServerFactory aria2_server_factory_;  // set at construction
  std::unique_ptr<ManagedServer> rpc_server_;  // set once during construction
  std::shared_ptr<BoltStore> store_;  // null: JSON fallback; swaps also hold persistence_mu_
  int64_t max_concurrent_tasks_ = kDefaultMaxConcurrentTasks;
  GlobalStatusCallback on_global_status_update_;

  std::mutex task_lifecycle_mu_;  // start, pause, delete, reset, config edits
  std::mutex persistence_mu_;     // every HTTP/FTP write and the final snapshot
  std::mutex lifecycle_mu_;       // shutdown against factory reset

  OperationAdmission admission_;
  std::once_flag shutdown_once_;
  Status shutdown_err_;  // written once inside shutdown_once_
  std::once_flag monitor_once_;  // SetContext starts the monitor once

  // The shell installs the emitter after SetContext, when the monitor may
  // already run: it is swapped and read under emitter_mu_.
  mutable std::mutex emitter_mu_;
  std::shared_ptr<const EventEmitter> event_emitter_;
  const bool capture_process_output_;  // set at construction
  // This manager's place in the process's log capture; set once during
  // start-up. Destroyed before the settings and the emitter it uses.
  std::unique_ptr<LogSinkAttachment> log_sink_;

  // ---- completion-notification debounce, guarded by notify_mu_ ----
  std::mutex notify_mu_;
  ContextPtr notify_timer_;  // the pending timer's cancel context; null: none
  int notify_pending_num_ = 0;
  std::string notify_last_file_;

  // How long a start waits for a previous worker; set at construction
  // (tests shorten it).
  Duration worker_stop_timeout_ = kWorkerStopTimeout;
  // The download workers' threads. A worker's finish step goes on briefly
  // after its done signal closes (save, event, queue refill), so the
  // manager waits for the threads themselves before it is torn down.
  // The manager's own background tasks (the monitor, debounce timers,
  // notification sends), awaited by the destructor after the workers;
  // background_ctx_ cancels their waits.
  const ContextPtr background_ctx_ = Context::WithCancel(Context::Background());
  TaskGroup background_tasks_;
  // Declared last: destroyed first, while everything they use still exists.
  TaskGroup worker_threads_;
};

}  // namespace qorv::manager

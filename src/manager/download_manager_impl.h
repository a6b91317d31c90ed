#pragma once
// DownloadManager::Impl: the state and the operations behind the
// DownloadManager facade (download_manager.h, whose comments are the
// contract of each public operation; the facade forwards each one here).
// Each operation admits itself, then orchestrates the components, and each
// piece of state has exactly one owner among them:
//
//   ManagerLifecycle    admission gate, run context, run mode, shutdown once,
//                       the lifecycle and task-operation locks
//   settings store      config::SettingsManager (and the global limiter)
//   TaskRegistry        task map, ids, path and URL indices
//   WorkerRegistry      one record per running worker, the worker threads
//   TaskQueue           the concurrency limit and the queue order
//   TaskPersistence     database or JSON list, the persistence lock, saver
//   UIEvents            the UI emitter and the log capture's sink
//   ProgressMonitor     the one-second speed pass and its thread
//   CompletionNotifier  desktop notifications, the activate hook
//   ChecksumJobs        checksum operations on task files
//   HostedServers       the aria2 JSON-RPC server, the browser-extension API
//                       (and its event stream) and their background work
//   SettingsApplication the settings save and its save lock
//   OpenActions         xdg-open and the file manager for the open actions
//                       (its command runner reaps every child it starts)
//   BTServices          the BitTorrent side: the task manager over the
//                       database, the metadata service, the blocklist, the
//                       peer filter, the BitTorrent-configuration lock and
//                       the tracker subscription updater (started by
//                       SetContext, told of every save, closed first at
//                       shutdown); bt_services.h has its own lock order; a
//                       save reaches it through BTServicesSettingsTarget
//   ScreenshotClient    the preview-screenshot service and its answer cache
//
// Lock order (a lock is only ever taken after those above it):
//   0. settings save lock (SettingsApplication): outermost. A save holds
//      it throughout and takes, inside it, the BitTorrent task manager's
//      operations lock, the metadata service's lifecycle lock, the
//      BitTorrent-configuration lock, the settings store's locks and the
//      locks below; nothing holding any of them waits for a save.
//   1. lifecycle lock or task-operation lock (ManagerLifecycle)
//   2. persistence lock (TaskPersistence)
//   3. checksum lock (ChecksumJobs) or worker lock (WorkerRegistry)
//   4. task-map lock (TaskRegistry)
//   5. a running task's downloader scheduler lock, then a task's state lock
// The extension API's client lock comes before the task-map lock (4), a
// task's locks (5) and the BitTorrent task manager's locks: its broadcasts
// are made with none of them held (task_events.cpp, and bt_tasks.cpp on the
// task manager's notification dispatcher; debug builds assert it for the
// task-map lock and for the dispatcher).
// Leaves, taken alone: the admission gate's lock, the run-context lock, the
// store-pointer lock, the saver's lock, the emitter lock, the notifier's
// lock and the monitor's callback lock. No manager lock is held while
// waiting for admitted operations, workers or checksum jobs, and none
// while a UI emitter, hook or notification service runs.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/settings_manager.h"
#include "manager/bt_settings_target.h"
#include "manager/checksum_jobs.h"
#include "manager/completion_notifier.h"
#include "manager/download_manager.h"
#include "manager/factory_reset.h"
#include "manager/file_category_match.h"
#include "manager/hosted_servers.h"
#include "manager/launch_at_login.h"
#include "manager/manager_lifecycle.h"
#include "manager/notification_service.h"
#include "manager/open_actions.h"
#include "manager/screenshot_client.h"
#include "manager/settings_apply.h"
#include "manager/task_persistence.h"
#include "manager/task_queue.h"
#include "manager/task_registry.h"
#include "manager/worker_registry.h"
#include "network/speed_limiter.h"

namespace qorv::manager {

static_assert(DownloadManager::kWorkerStopTimeout == WorkerRegistry::kDefaultStopTimeout);
static_assert(DownloadManager::kDefaultMaxConcurrentTasks == TaskQueue::kDefaultMaxConcurrentTasks);

// Only the manager's own sources and its test peer include this header; its
// members are open to them, the facade keeps them from everyone else.
class DownloadManager::Impl {
 public:
  Impl(DownloadManager& self, DownloadManagerOptions options, std::unique_ptr<config::SettingsManager> settings);
  // Shuts down when that has not happened and joins the workers.
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // The construction steps that may call back into the facade (the
  // servers start here): run once the facade holds this Impl.
  void construct();

  // ---- the public operations, as declared by the facade ----
  void SetContext(ContextPtr ctx);
  ContextPtr RunContext() const { return lifecycle_.RunContext(); }
  void SetNotificationIcon(std::string path);
  void SetOnActivate(std::function<void()> hook);
  void SetOnGlobalStatusUpdate(GlobalStatusCallback callback);
  void SetEventEmitter(EventEmitter emitter);
  void SetNotificationService(std::shared_ptr<NotificationService> service);
  void SetHeadlessMode(bool headless);
  bool IsHeadlessMode() const { return lifecycle_.Headless(); }
  void SetupLogRedirection();
  Status Shutdown();
  Status ResetPersistentData();
  Status SaveTasks();
  Status LoadTasks();
  config::SettingsManager& Settings() const { return *settings_; }
  const std::shared_ptr<network::SpeedLimiter>& GlobalLimiter() const { return limiter_; }
  const std::string& DataDirectory() const { return data_dir_; }
  const std::string& TasksJSONPath() const { return tasks_json_path_; }
  bool HasTaskDatabase() const;
  int64_t MaxConcurrentTasks() const;
  std::vector<downloader::TaskPtr> TaskSnapshots() const;
  std::vector<std::string> TaskIDsWithURL(const std::string& url) const { return tasks_.IDsWithURL(url); }
  ManagedServer* GetRPCServer() const { return servers_.Aria2(); }
  BTServices& BitTorrent() { return bt_; }
  bool HasBitTorrent() const { return bt_.Metadata() != nullptr && bt_.Tasks() != nullptr; }
  Result<BTMetadataPreview> InspectBTTorrentFile(const std::string& path);
  Result<BTMetadataPreview> InspectBTTorrentBytes(std::string_view bytes);
  Result<std::string> StartBTMagnetInspection(const std::string& magnet_uri);
  Result<std::string> StartBTMagnetInspectionWithOptions(const MagnetInspectionRequest& request);
  Result<BTMetadataPreview> WaitBTMagnetInspection(const std::string& inspection_id);
  Result<BTMetadataPreview> WaitBTMagnetInspectionContext(const ContextPtr& ctx, const std::string& inspection_id);
  Status CancelBTMagnetInspection(const std::string& inspection_id);
  Result<BTMetadataPreview> GetBTMetadataPreview(const std::string& token);
  void RemoveBTMetadataPreview(const std::string& token);
  Result<std::vector<std::string>> GetWhatslinkScreenshots(const std::string& info_hash);
  bool BTAvailableForNewTasks();
  Result<torrent::Task> CreateBTTask(const torrent::AddTaskRequest& request);
  Result<std::vector<torrent::Task>> GetBTTasks() const;
  Result<torrent::Task> GetBTTask(const std::string& id) const;
  Result<std::string> GetBTTaskMagnetURI(const std::string& id) const;
  Result<torrent::TaskDetails> GetBTTaskDetails(const std::string& id, int piece_offset, int piece_limit) const;
  Status ExportBTTorrentFile(const std::string& id, const std::string& path);
  Result<torrent::Task> UpdateBTTask(const torrent::UpdateTaskRequest& request);
  Status StartBTTask(const std::string& id);
  Status PauseBTTask(const std::string& id);
  Status RecheckBTTask(const std::string& id);
  Result<torrent::DeleteTaskResult> DeleteBTTask(const torrent::DeleteTaskRequest& request);
  ManagedServer* GetExtensionAPIServer() const { return servers_.Extension(); }
  Result<downloader::TaskPtr> CreateTask(const std::string& url, const std::string& save_path,
                                         const config::DownloadConfig* options);
  Result<downloader::TaskPtr> CreateTaskWithMeta(const std::string& url, const std::string& save_path,
                                                 const config::DownloadConfig* options,
                                                 downloader::FileMetadata* metadata);
  Status StartTask(const std::string& id);
  std::vector<downloader::TaskPtr> GetTasks() const;
  downloader::TaskPtr GetTask(const std::string& id) const;
  std::vector<downloader::TaskPtr> TaskPage(std::span<const downloader::TaskStatus> statuses,
                                            int64_t offset, int64_t num) const;
  void VisitTaskPage(std::span<const downloader::TaskStatus> statuses, int64_t offset, int64_t num,
                     const std::function<void(const downloader::DownloadTask&)>& fn) const;
  std::vector<std::pair<WallTime, std::string>> TaskOrder(
      std::span<const downloader::TaskStatus> statuses) const;
  void SetGlobalSpeedLimit(int64_t limit);
  void SetMaxConcurrentTasks(int64_t limit);
  int64_t GetMaxConcurrentTasks() const;
  Result<downloader::FileMetadata> ProbeURL(const std::string& url,
                                            const config::DownloadConfig* options) const;
  Status UpdateTaskConfig(const std::string& id, const config::DownloadConfig* options);
  Status PauseTask(const std::string& id);
  Status PauseAllTasks();
  void StartAllTasks();
  Status DeleteTask(const std::string& id, bool delete_file);
  int CleanDeletedTasks();
  int CleanDeletedTasksByIDs(const std::vector<std::string>& ids);
  Status ResetTask(const std::string& id);
  void EmitLog(const std::string& line) const;
  void InjectDebugTask(const std::string& file_name, const std::string& url, int64_t total_size,
                       int64_t downloaded, double progress, downloader::TaskStatus status,
                       const std::string& error_message, WallTime created_time);
  Result<downloader::ChecksumResult> VerifyFileChecksum(const std::string& id,
                                                        std::string_view algorithm,
                                                        std::string_view expected);
  Result<std::string> ComputeFileChecksum(const std::string& id, std::string_view algorithm);
  void CancelComputeChecksum(const std::string& id);
  Status SaveSettings(const config::AppSettings* settings);
  Result<config::ExtensionTakeoverFilterSettings> SaveExtensionTakeoverFilter(
      const std::string& base_updated_at, const config::ExtensionTakeoverFilterSettings& filter);
  config::AppSettings GetSettings() const { return settings_->Get(); }
  config::RetryStrategy GetRetryConfig() const { return settings_->Get().RetryStrategy; }
  void AddSavePath(const std::string& path);
  void RemoveSavePath(const std::string& path);
  Status OpenFile(const std::string& id);
  Status OpenFolder(const std::string& id);
  Status OpenConfigFolder();

  // ---- admission (every mutating entry point) ----
  bool beginManagerOperation() { return lifecycle_.Admission().Begin(); }
  OperationAdmission* admission() { return &lifecycle_.Admission(); }
  ManagerHooks serverHooks();

  // ---- copies of tasks (task_queries.cpp) ----
  // A copy of `task` while it is the record under its id, else null.
  downloader::TaskPtr snapshotIfCurrent(const downloader::TaskPtr& task) const;
  // Copies of every task, in id order.
  std::vector<downloader::TaskPtr> snapshotAll() const;
  // Copies of the tasks whose status is listed (all for an empty list), in
  // creation order: created_time, then id.
  std::vector<downloader::TaskPtr> sortedTasksByStatuses(std::span<const downloader::TaskStatus> statuses) const;
  // The live records of the running tasks (downloading, probing, merging)
  // in creation order: those with a worker and those put in running.
  std::vector<downloader::TaskPtr> runningTasks() const;

  // ---- persistence ----
  // The progress write of a running worker, on its chunk worker's thread.
  // Writes only while `generation` is the task's current worker.
  Status saveWorkerProgress(const downloader::TaskPtr& task, const DownloaderPtr& downloader,
                            uint64_t generation);
  // Writes the tasks' records (each while it is the record under its id)
  // and returns once they are durable, grouped with other pending writes;
  // a failure is logged and returned.
  Status commitTaskRecords(const std::vector<downloader::TaskPtr>& tasks);
  // Removes the task (only `expected` when given) and its record; puts it
  // back when the record cannot be removed.
  Status deleteTaskRecord(const std::string& id, const downloader::TaskPtr& expected);
  Status shutdown();
  Status resetPersistentData(const ResetPlan& plan);
  // Takes the BitTorrent side out of the settings application, behind its
  // save lock; with admission closed no save runs, so later saves (none)
  // would skip the BitTorrent steps.
  void detachBTSettings();
  // Cancels every HTTP/FTP worker and checksum job (shutdown.cpp; no lock
  // of the manager held) and gives the signals of their ends.
  std::vector<DoneSignalPtr> cancelAllWork();

  // ---- task creation (task_create.cpp) ----
  config::DownloadConfig mergeCfg(const config::DownloadConfig* options) const;
  Result<downloader::TaskPtr> createTaskInternal(const std::string& url, const std::string& save_path,
                                                 config::DownloadConfig merged,
                                                 downloader::FileMetadata& metadata);

  // ---- task start, worker and queue (task_start.cpp, task_worker.cpp) ----
  Status startTask(const std::string& id, bool only_if_queued);
  DownloaderPtr buildTaskDownloader(const config::AppSettings& settings) const;
  void startDownloadWorker(const std::string& id, const downloader::TaskPtr& task, const ContextPtr& ctx,
                           const DownloaderPtr& downloader, const WorkerTicket& ticket,
                           const config::AppSettings& settings);
  Status refreshTaskProbe(const std::string& id, const downloader::TaskPtr& task, uint64_t generation,
                          const config::AppSettings& settings);
  Status runDownloadWorker(const std::string& id, const downloader::TaskPtr& task, const ContextPtr& ctx,
                           const DownloaderPtr& downloader, uint64_t generation,
                           const config::AppSettings& settings);
  // Run once per worker, on its thread.
  void finishDownloadWorker(const std::string& id, const WorkerTicket& ticket,
                            const downloader::TaskPtr& task, Status outcome);
  // Starts queued tasks oldest first while the limit allows.
  void tryStartQueuedTasks();

  // ---- UI events (task_events.cpp) ----
  // task_updated with the task's copy, once the run context is set.
  void emitTaskUpdate(const downloader::TaskPtr& task) const;
  // tasks_updated with copies of the downloading, probing and merging
  // tasks, once the run context is set; nothing for an empty list.
  void emitBulkUpdate() const;
  // The progress monitor's tick: the extension stream's snapshot of the
  // unfinished tasks (in both run modes), then the UI's running tasks.
  void onMonitorTick() const;

  // ---- BitTorrent (bt_tasks.cpp, bt_inspect.cpp) ----
  // Admission of a BitTorrent task or metadata operation: the coded
  // refusal, or empty when admitted (the caller then holds a slot).
  Error beginBTTaskOperation(std::string_view operation);
  Error beginBTMetadataOperation(std::string_view operation);
  Status ensureBTTasksAvailable(std::string_view operation) const;
  Status ensureBTTasksEnabled(std::string_view operation) const;
  Status ensureBTMetadataPresent(std::string_view operation) const;
  Status ensureBTMetadataEnabled(std::string_view operation) const;
  // The metadata service's duplicate lookup: the stored records, not the
  // task manager's memory.
  Result<std::string> lookupBTTaskByInfoHash(const std::string& v1, const std::string& v2) const;
  // The task manager's update handlers: to the extension API's event
  // stream whenever it exists, and to the UI once the run context is set
  // (the single task as its summary, the list as full records).
  void emitBTTaskUpdated(const torrent::Task& task) const;
  void emitBTTasksUpdated(const std::vector<torrent::Task>& tasks) const;

  // ---- pause and clean (task_pause.cpp, task_clean.cpp) ----
  // Cancels the worker (its registration stays until its finish step) and
  // sets "paused" where a run was on its way; gives the live task or null.
  // Caller holds the task-operation lock.
  downloader::TaskPtr pauseTask(const std::string& id);
  // nullopt: every task is a candidate.
  int cleanDeletedTasks(std::optional<std::set<std::string>> ids);

  // ---- open actions (task_open.cpp) ----
  // The "bt:" branch of OpenFile (folder false) and OpenFolder.
  Status openBTTask(const std::string& frontend_id, bool folder);

  // ---- set at construction: what the manager is built over ----
  DownloadManager& self_;  // the facade that owns this Impl
  const std::string data_dir_;
  const std::string tasks_json_path_;
  const std::shared_ptr<Clock> clock_;

  // ---- the components, in construction order; each guards its own state
  // (see the lock order above). Destroyed in reverse: the servers first,
  // the registries last. ----
  ManagerLifecycle lifecycle_;
  const std::unique_ptr<config::SettingsManager> settings_;
  const std::shared_ptr<network::SpeedLimiter> limiter_;
  TaskRegistry tasks_;
  WorkerRegistry workers_;
  TaskQueue queue_;
  std::unique_ptr<TaskPersistence> persistence_;  // set by construct()
  UIEvents events_;
  ProgressMonitor monitor_;
  CompletionNotifier notifier_;
  ChecksumJobs checksums_;
  // One client for the life of the manager, so its cache is shared.
  // Declared before the servers, whose request handlers use it: they are
  // joined before it goes.
  ScreenshotClient screenshots_;
  SettingsApplication settings_apply_;
  // The BitTorrent parts a reset closes; set by the BitTorrent
  // construction step, empty without them. Read-only afterwards.
  BTResetHooks bt_reset_;
  const OpenActions open_actions_;
  // A copy of a BitTorrent task by id (nullopt when unknown); set by the
  // BitTorrent construction step when a task manager exists, empty
  // otherwise. Set at construction, read-only afterwards.
  std::function<std::optional<torrent::Task>(const std::string& id)> bt_task_copy_;
  // The BitTorrent side of a settings save over bt_; built and installed
  // into settings_apply_ by the BitTorrent construction step, taken out of
  // it before bt_ closes (shutdown, factory reset).
  std::unique_ptr<BTServicesSettingsTarget> bt_settings_;
  // Closed first by shutdown (after the servers stop).
  BTServices bt_;
  // Declared last, so destroyed first: a request handler that outlived the
  // servers' bounded stop is joined here, before the BitTorrent side and
  // everything else its handlers reach are gone.
  HostedServers servers_;
};

}  // namespace qorv::manager

#pragma once
// DownloadManager: the one object of the process that owns every HTTP/FTP
// task and everything that serves them. It is a facade: each public
// operation below admits itself, then orchestrates the components, and
// each piece of state has exactly one owner among them:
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
// Lifetime: built once by NewDownloadManagerWithOptions (never fails; a
// failed step logs a line and leaves its part empty), given its run context
// by SetContext, and brought to rest once by Shutdown. The destructor shuts
// down when that has not happened and joins every thread the manager
// started; nothing it started outlives it.
//
// Threads: every UI binding, server handler, download worker (its progress
// callback runs on the chunk worker's thread) and the saver call in
// concurrently; the locks below and the admission gate serialise them.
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

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/download_config.h"
#include "config/settings_manager.h"
#include "downloader/checksum.h"
#include "downloader/download_task.h"
#include "downloader/probe.h"
#include "manager/bt_metadata.h"
#include "manager/bt_services.h"
#include "manager/bt_settings_target.h"
#include "manager/checksum_jobs.h"
#include "manager/completion_notifier.h"
#include "manager/factory_reset.h"
#include "manager/file_category_match.h"
#include "manager/hosted_servers.h"
#include "manager/launch_at_login.h"
#include "manager/managed_server.h"
#include "manager/manager_lifecycle.h"
#include "manager/notification_service.h"
#include "manager/open_actions.h"
#include "manager/progress_monitor.h"
#include "manager/screenshot_client.h"
#include "manager/settings_apply.h"
#include "manager/task_persistence.h"
#include "manager/task_queue.h"
#include "manager/task_registry.h"
#include "manager/ui_events.h"
#include "manager/worker_registry.h"
#include "network/speed_limiter.h"

namespace qorv::manager {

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
  // Builds the browser-extension API; none when empty.
  ManagedServerFactory extension_server_factory;
  // Whether SetContext, outside headless mode, captures the process's
  // standard streams and logger into app_log events (SetupLogRedirection).
  // The capture takes over the whole process's output, so it is off here
  // unless the desktop start-up asks for it; the NewDownloadManagerWithOptions
  // overload taking the headless flag turns it on for a GUI manager.
  bool capture_process_output = false;
  // Start xdg-open for the open actions and ask the file manager to show
  // an item; the real ones (posix_spawn, the session bus) when null.
  std::shared_ptr<CommandRunner> command_runner;
  std::shared_ptr<FileManagerReveal> file_manager;
  // The login item a settings save writes or removes; the XDG autostart
  // entry of this executable when null.
  std::shared_ptr<const LaunchAtLogin> launch_at_login;
  // Builds the BitTorrent download engine from its configuration; the
  // engine adapter when empty (tests install fakes).
  BTEngineBuilder bt_engine_builder;
  // Builds the metadata service; the engine adapter's when empty.
  BTMetadataServiceFactory bt_metadata_factory;
  // Builds a magnet inspector from its configuration; the engine adapter's
  // inspector when empty.
  BTInspectorBuilder bt_inspector_builder;
};

class DownloadManager {
 public:
  // How long stopping operations wait for an old worker.
  static constexpr std::chrono::seconds kWorkerStopTimeout = WorkerRegistry::kDefaultStopTimeout;
  // A concurrency limit of exactly 0 in the settings means this.
  static constexpr int64_t kDefaultMaxConcurrentTasks = TaskQueue::kDefaultMaxConcurrentTasks;
  // Names inside the data folder.
  static constexpr const char* kTasksJSONFileName = "tasks.json";

  // Builds the manager over the per-user data folder.
  static std::unique_ptr<DownloadManager> NewDownloadManagerWithOptions(bool headless);
  static std::unique_ptr<DownloadManager> NewDownloadManagerWithOptions(
      DownloadManagerOptions options);
  // Builds the manager over a settings store the caller has already opened
  // (headless start-up reads the RPC switch before the manager exists); the
  // manager owns the store from here on, and options.data_dir still names
  // the folder of the task database.
  static std::unique_ptr<DownloadManager> NewDownloadManagerWithOptions(
      DownloadManagerOptions options, std::unique_ptr<config::SettingsManager> settings);

  // Shuts down when that has not happened yet.
  ~DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // ---- start-up ----
  // Sets the run context (a background context when null). From then on
  // HTTP/FTP tasks can start and task events reach the UI. Called once.
  void SetContext(ContextPtr ctx);
  // Null until SetContext; safe from any thread.
  ContextPtr RunContext() const { return lifecycle_.RunContext(); }
  void SetNotificationIcon(std::string path);
  void SetOnActivate(std::function<void()> hook);
  void SetOnGlobalStatusUpdate(GlobalStatusCallback callback);
  void SetEventEmitter(EventEmitter emitter);
  // Installs the desktop notification service (or none) and its response
  // handler, which brings the main window back. Stores nothing headless.
  void SetNotificationService(std::shared_ptr<NotificationService> service);
  // True clears the emitter, the activate hook, the notification service
  // and the icon; start-up passes
  // the mode to the constructor instead.
  void SetHeadlessMode(bool headless);
  bool IsHeadlessMode() const { return lifecycle_.Headless(); }
  // Captures the process's standard output, standard error and logger
  // through a pipe (log_capture.h): every chunk is copied unchanged to the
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

  // ---- factory reset (factory_reset.cpp) ----
  // Brings every writer of the persistent files to rest and deletes them:
  // the settings file, the task database and its lock file, the data
  // folder's "tasks.json", the tracker subscription cache and the stored
  // BitTorrent metainfo (factory_reset.h). Admission closes for good; the
  // servers stop; workers and checksum jobs are cancelled and get 2 s in
  // all; then the BitTorrent side and the database close. Nothing is
  // deleted unless all of that worked ("重置资源释放失败，未删除任何持久化文件:
  // <cause>"); a path that cannot be removed (10 tries, 100 ms apart) is
  // reported in "删除持久化文件失败: <path>: <error>; ..." while the others
  // are still removed. Downloaded files are never touched. Excludes
  // Shutdown, which afterwards finds nothing to write.
  Status ResetPersistentData();

  // ---- persistence ----
  // Full snapshot of every HTTP/FTP task into the database, or into the JSON
  // fallback list without one.
  Status SaveTasks();
  // Loads and repairs the stored tasks (run once by construction, before
  // the servers start).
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
  // Ids of the tasks whose source URL is exactly `url`, in id order; a
  // lookup by index that copies no task.
  std::vector<std::string> TaskIDsWithURL(const std::string& url) const { return tasks_.IDsWithURL(url); }
  // The aria2 JSON-RPC server; null when no factory was installed.
  ManagedServer* GetRPCServer() const { return servers_.Aria2(); }
  // The BitTorrent side (its parts are null when they were not built).
  BTServices& BitTorrent() { return bt_; }
  // Both the metadata service and the BitTorrent task manager exist.
  bool HasBitTorrent() const { return bt_.Metadata() != nullptr && bt_.Tasks() != nullptr; }

  // ---- BitTorrent inspection and previews (bt_inspect.cpp) ----
  // Failures are the task core's coded errors with an empty task id; what
  // the metadata service reports is passed on unchanged. Inspections of
  // files and bytes and new magnet inspections are admitted
  // (BT_METADATA_SERVICE_CLOSED once shutdown began) and need the service
  // (BT_METADATA_SERVICE_CLOSED "BT 元数据服务未初始化") and BitTorrent
  // switched on (BT_DISABLED); waiting, cancelling, reading and releasing
  // only need the service.
  //
  // InspectBTTorrentFile reads a local path: only the window's own file
  // dialog may call it, never a remote interface (servers pass bytes).
  Result<BTMetadataPreview> InspectBTTorrentFile(const std::string& path);
  Result<BTMetadataPreview> InspectBTTorrentBytes(std::string_view bytes);
  // Without public discovery.
  Result<std::string> StartBTMagnetInspection(const std::string& magnet_uri);
  // In strict SOCKS5 mode a magnet that leaves no proxy-safe way to find
  // peers is refused (BT_INSPECTION_CLIENT_ERROR), see bt_discovery.h.
  Result<std::string> StartBTMagnetInspectionWithOptions(const MagnetInspectionRequest& request);
  Result<BTMetadataPreview> WaitBTMagnetInspection(const std::string& inspection_id);
  // Null `ctx`: waits until the inspection ends.
  Result<BTMetadataPreview> WaitBTMagnetInspectionContext(const ContextPtr& ctx, const std::string& inspection_id);
  Status CancelBTMagnetInspection(const std::string& inspection_id);
  Result<BTMetadataPreview> GetBTMetadataPreview(const std::string& token);
  // Never fails; nothing without a metadata service.
  void RemoveBTMetadataPreview(const std::string& token);
  // Cover screenshots for an info hash as the caller typed it (see
  // GetScreenshots in screenshot_client.h for the forms and errors); a
  // query of the outside service, bounded by kScreenshotCallTimeout. Never
  // admitted.
  Result<std::vector<std::string>> GetWhatslinkScreenshots(const std::string& info_hash);
  // Whether a BitTorrent task could be created now: both BitTorrent parts
  // exist, admission is open, and under the BitTorrent-configuration lock
  // BitTorrent is switched on, the IP blocklist is ready for its path and
  // the strict proxy settings resolve.
  bool BTAvailableForNewTasks();

  // ---- BitTorrent task operations (bt_tasks.cpp) ----
  // Forwarded to the BitTorrent task manager, whose results and errors
  // pass unchanged. Without one: BT_ENGINE_ERROR "BT 任务管理器未初始化"
  // (listing too). Create, update, start and recheck also need BitTorrent
  // switched on (BT_DISABLED) and a strict proxy that resolves
  // (BT_ENGINE_ERROR); pause, delete and export work while it is off.
  // Mutating operations are admitted first (BT_ENGINE_ERROR once shutdown
  // began).
  Result<torrent::Task> CreateBTTask(const torrent::AddTaskRequest& request);
  Result<std::vector<torrent::Task>> GetBTTasks() const;
  // BT_TASK_NOT_FOUND "get_bt_task" with the id for an unknown one.
  Result<torrent::Task> GetBTTask(const std::string& id) const;
  Result<std::string> GetBTTaskMagnetURI(const std::string& id) const;
  Result<torrent::TaskDetails> GetBTTaskDetails(const std::string& id, int piece_offset, int piece_limit) const;
  // Writes a local path: only the window's own save dialog may call it,
  // never a remote interface.
  Status ExportBTTorrentFile(const std::string& id, const std::string& path);
  Result<torrent::Task> UpdateBTTask(const torrent::UpdateTaskRequest& request);
  Status StartBTTask(const std::string& id);
  Status PauseBTTask(const std::string& id);
  Status RecheckBTTask(const std::string& id);
  Result<torrent::DeleteTaskResult> DeleteBTTask(const torrent::DeleteTaskRequest& request);
  // The browser-extension API server; null when no factory was installed.
  ManagedServer* GetExtensionAPIServer() const { return servers_.Extension(); }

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

  // ---- HTTP/FTP task start and queue (task_start.cpp, task_worker.cpp) ----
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
  // One page of the tasks whose status is listed (all for an empty list)
  // in creation order: copies of positions offset .. offset+num-1 (num < 0:
  // to the end; a negative offset counts back from the end, as aria2's
  // listings do). Costs the tasks walked to reach the page, not every
  // task; a list of running statuses costs only the running tasks.
  std::vector<downloader::TaskPtr> TaskPage(std::span<const downloader::TaskStatus> statuses,
                                            int64_t offset, int64_t num) const;
  // Creation time and id of every task whose status is listed, in creation
  // order; copies no task.
  std::vector<std::pair<WallTime, std::string>> TaskOrder(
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
  // Stores the record before it returns and emits task_updated. Does
  // nothing once shutdown has begun. Gives the save's failure (a full
  // volume): the pause itself stands, and its record is written again
  // until it is stored.
  Status PauseTask(const std::string& id);
  // Pauses every "queued" and every "downloading" task; saves and emits
  // only when something changed. Does nothing once shutdown has begun.
  // Gives the save's failure, as PauseTask.
  Status PauseAllTasks();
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

  // ---- UI log lines and debug data (download_manager.cpp, debug_task.cpp) ----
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

  // ---- settings (task_settings.cpp, settings_apply.h) ----
  // Applies and stores a whole new settings record; see
  // SettingsApplication::Save for the order and the errors.
  Status SaveSettings(const config::AppSettings* settings);
  // The extension's takeover-filter save: refused with an error carrying
  // TakeoverFilterConflict (the stored filter) when the stored updated_at
  // is not `base_updated_at`; gives the filter as saved.
  Result<config::ExtensionTakeoverFilterSettings> SaveExtensionTakeoverFilter(
      const std::string& base_updated_at, const config::ExtensionTakeoverFilterSettings& filter);
  // A copy of the current settings. Never fails, never admitted.
  config::AppSettings GetSettings() const { return settings_->Get(); }
  config::RetryStrategy GetRetryConfig() const { return settings_->Get().RetryStrategy; }
  // Edit save_path_history and rewrite the settings file at once; do
  // nothing once shutdown or a reset has begun.
  void AddSavePath(const std::string& path);
  void RemoveSavePath(const std::string& path);

  // ---- open actions (task_open.cpp) ----
  // `id` is an HTTP/FTP task id or "bt:" and a BitTorrent task id. Each
  // starts xdg-open (or asks the file manager) and returns without waiting;
  // see open_actions.h for the BitTorrent rules and messages. HTTP/FTP ids
  // are not admitted and fail only with "任务不存在: <id>" or the start
  // error, whether or not the file exists; BitTorrent ids are admitted as
  // task operations ("open_bt_file", "open_bt_folder") and fail with
  // BT_ENGINE_ERROR once shutdown or a reset has begun or without a
  // BitTorrent task manager, "BT 任务 ID 不能为空" and "BT 任务不存在: <id>".
  // Opens the task's file with its default application.
  Status OpenFile(const std::string& id);
  // Shows the task's file selected in the file manager, or opens the folder
  // that holds the task's data.
  Status OpenFolder(const std::string& id);
  // Opens the data folder in the file manager.
  Status OpenConfigFolder();

 private:
  friend class DownloadManagerTestPeer;

  DownloadManager(DownloadManagerOptions options, std::unique_ptr<config::SettingsManager> settings);
  void construct();

  // ---- admission (every mutating entry point) ----
  bool beginManagerOperation() { return lifecycle_.Admission().Begin(); }
  OperationAdmission* admission() { return &lifecycle_.Admission(); }
  ManagerHooks serverHooks();

  // ---- copies of tasks (task_queries.cpp) ----
  // A copy of `task` while it is the record under its id, else null.
  downloader::TaskPtr snapshotIfCurrent(const downloader::TaskPtr& task) const;
  // Copies of every task, in id order.
  std::vector<downloader::TaskPtr> snapshotAll() const;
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

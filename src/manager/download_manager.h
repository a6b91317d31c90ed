#pragma once
// DownloadManager: the one object of the process that owns every HTTP/FTP
// task, the BitTorrent side and everything that serves them. This header
// is its interface and contract; manager.h lists the components behind it
// and their lock order, download_manager_impl.h (included by the manager's
// own sources only) their state. No accessor hands a component out: a
// server gets what it needs of the manager at construction
// (managed_server.h), a caller that needs a server itself keeps what the
// factory it installed built, every other caller goes through the
// operations below.
//
// Lifetime: built once by Create (never fails; a failed step logs a line
// and leaves its part empty), given its run context by SetContext, brought
// to rest once by Shutdown. The destructor shuts down when that has not
// happened and joins every thread the manager started.
//
// Threads: every method is safe from any thread; the manager's locks and
// its admission gate serialise the callers (UI bindings, server handlers,
// workers). Mutating operations are admitted: once shutdown or a factory
// reset has begun they are refused (or do nothing); queries never are.
// Error texts are those of the code that produces them.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/app_settings.h"
#include "config/download_config.h"
#include "config/settings_manager.h"
#include "downloader/checksum.h"
#include "downloader/download_task.h"
#include "downloader/probe.h"
#include "manager/bt_metadata.h"
#include "manager/download_manager_defaults.h"
#include "manager/download_manager_options.h"
#include "manager/progress_monitor.h"
#include "manager/ui_events.h"

namespace qorv::manager {

class NotificationService;

class DownloadManager {
 public:
  // Build the manager over the per-user data folder, or over a settings
  // store the caller already opened (headless start-up reads the RPC switch
  // before the manager exists); the manager owns the store from then on.
  static std::unique_ptr<DownloadManager> Create(bool headless);
  static std::unique_ptr<DownloadManager> Create(DownloadManagerOptions options);
  static std::unique_ptr<DownloadManager> Create(
      DownloadManagerOptions options, std::unique_ptr<config::SettingsManager> settings);
  ~DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // ---- start-up ----
  // Sets the run context (a background context when null), called once:
  // from then on HTTP/FTP tasks can start and task events reach the UI.
  void SetContext(ContextPtr ctx);
  ContextPtr RunContext() const;  // null until SetContext
  // The desktop hooks: none is stored headless; SetHeadlessMode(true) clears them.
  void SetNotificationIcon(std::string path);
  void SetOnActivate(std::function<void()> hook);
  void SetOnGlobalStatusUpdate(GlobalStatusCallback callback);
  void SetEventEmitter(EventEmitter emitter);
  void SetNotificationService(std::shared_ptr<NotificationService> service);
  void SetHeadlessMode(bool headless);
  bool IsHeadlessMode() const;
  // Captures the process's standard streams and logger through a pipe
  // (log_capture.h): each chunk is copied to the old standard output and
  // each line goes to the UI as app_log. Never fails visibly. The capture
  // outlives Shutdown; this manager stops feeding it when destroyed.
  void SetupLogRedirection();

  // ---- shutdown and factory reset ----
  Status Shutdown();  // the ordered teardown, once; later and concurrent calls get its result
  // Brings every writer of the persistent files to rest and deletes them
  // (factory_reset.h); downloaded files are never touched. Nothing is
  // deleted unless every writer stopped. Admission closes for good.
  Status ResetPersistentData();

  // ---- persistence and accessors ----
  // Writes every HTTP/FTP task whole to the database (without one, the JSON fallback list).
  Status SaveTasks();
  Status LoadTasks();  // loads and repairs the stored tasks (run once by construction)
  const std::string& DataDirectory() const;
  const std::string& TasksJSONPath() const;  // inside the data folder
  bool HasTaskDatabase() const;  // false on the JSON fallback (or after shutdown)
  int64_t MaxConcurrentTasks() const;
  // Copies of every task in creation order (created_time, then id).
  std::vector<downloader::TaskPtr> TaskSnapshots() const;
  // Ids of the tasks whose source URL is exactly `url`, in id order.
  std::vector<std::string> TaskIDsWithURL(const std::string& url) const;
  // Starts a hosted server on the port the settings give it, stops it, or
  // tells whether it listens; never admitted. Without its factory the
  // start fails and the stop does nothing.
  Status StartServer(HostedServer which);
  Status StopServer(HostedServer which);
  bool ServerRunning(HostedServer which) const;
  bool HasBitTorrent() const;  // both the metadata service and the BitTorrent task manager exist

  // ---- BitTorrent inspection and previews ----
  // Failures are the task core's coded errors with an empty task id.
  // InspectBTTorrentFile reads a local path: only the window's own file
  // dialog may call it, never a remote interface (servers pass bytes).
  Result<BTMetadataPreview> InspectBTTorrentFile(const std::string& path);
  Result<BTMetadataPreview> InspectBTTorrentBytes(std::string_view bytes);
  Result<std::string> StartBTMagnetInspection(const std::string& magnet_uri);  // no public discovery
  Result<std::string> StartBTMagnetInspectionWithOptions(const MagnetInspectionRequest& request);
  Result<BTMetadataPreview> WaitBTMagnetInspection(const std::string& inspection_id);
  // Null `ctx`: waits until the inspection ends.
  Result<BTMetadataPreview> WaitBTMagnetInspectionContext(const ContextPtr& ctx, const std::string& inspection_id);
  Status CancelBTMagnetInspection(const std::string& inspection_id);
  Result<BTMetadataPreview> GetBTMetadataPreview(const std::string& token);
  void RemoveBTMetadataPreview(const std::string& token);  // never fails
  // Cover screenshots for an info hash (screenshot_client.h); never admitted.
  Result<std::vector<std::string>> GetWhatslinkScreenshots(const std::string& info_hash);
  bool BTAvailableForNewTasks();  // whether a BitTorrent task could be created now
  // The IP blocklist's and the peer filter's figures for the UI; the
  // reload reads the configured blocklist file again, keeping the
  // installed list when the file does not load.
  torrent::IPBlocklistStats GetBTIPBlocklistStats() const;
  Result<torrent::IPBlocklistStats> ReloadBTIPBlocklist();
  torrent::PeerFilterStats GetBTPeerFilterStats() const;

  // ---- BitTorrent task operations ----
  // Forwarded to the BitTorrent task manager, whose results and errors
  // pass unchanged. Queries answer while a command waits for the engine.
  Result<torrent::Task> CreateBTTask(const torrent::AddTaskRequest& request);
  Result<std::vector<torrent::Task>> GetBTTasks() const;
  Result<torrent::Task> GetBTTask(const std::string& id) const;
  Result<std::string> GetBTTaskMagnetURI(const std::string& id) const;
  Result<torrent::TaskDetails> GetBTTaskDetails(const std::string& id, int piece_offset, int piece_limit) const;
  // Writes a local path: only the window's own save dialog may call it.
  Status ExportBTTorrentFile(const std::string& id, const std::string& path);
  Result<torrent::Task> UpdateBTTask(const torrent::UpdateTaskRequest& request);
  Status StartBTTask(const std::string& id);
  Status PauseBTTask(const std::string& id);
  Status RecheckBTTask(const std::string& id);
  Result<torrent::DeleteTaskResult> DeleteBTTask(const torrent::DeleteTaskRequest& request);

  // ---- HTTP/FTP tasks ----
  // Adds a new "paused" task for `url` and returns the live record (GetTask
  // copies it). An empty or default `save_path` lets a matching file
  // category choose the folder; null `options`: the defaults. CreateTask
  // probes first; CreateTaskWithMeta uses the caller's probe and writes
  // back the file name it used. Nothing is stored on a failure.
  Result<downloader::TaskPtr> CreateTask(const std::string& url, const std::string& save_path,
                                         const config::DownloadConfig* options);
  Result<downloader::TaskPtr> CreateTaskWithMeta(const std::string& url, const std::string& save_path,
                                                 const config::DownloadConfig* options,
                                                 downloader::FileMetadata* metadata);
  // Starts the worker, or queues the task at the concurrency limit (queued
  // tasks start oldest first). Needs the run context.
  Status StartTask(const std::string& id);
  void StartAllTasks();  // every "paused" or "queued" task, oldest first, ignoring errors
  // Cancels the worker and marks the task "paused"; saved before it
  // returns. A failed save is returned, while the pause stands.
  Status PauseTask(const std::string& id);
  Status PauseAllTasks();
  // Stops the task (waiting up to kWorkerStopTimeout), removes its file
  // when asked, then its record. An unknown id is no error.
  Status DeleteTask(const std::string& id, bool delete_file);
  // Removes the "completed" tasks whose file is gone; gives how many.
  int CleanDeletedTasks();
  int CleanDeletedTasksByIDs(const std::vector<std::string>& ids);
  // Replaces the stopped task by a fresh "queued" record, last in order.
  Status ResetTask(const std::string& id);
  // Changes a stopped task's request options.
  Status UpdateTaskConfig(const std::string& id, const config::DownloadConfig* options);
  // Probes a URL before any task exists; stores nothing, never admitted.
  Result<downloader::FileMetadata> ProbeURL(const std::string& url, const config::DownloadConfig* options) const;

  // ---- queries ----
  // Copies in creation order (created_time, then id); never fail.
  std::vector<downloader::TaskPtr> GetTasks() const;
  // A copy of one task (a running one with its live chunks); null if unknown.
  downloader::TaskPtr GetTask(const std::string& id) const;
  // One page of the tasks whose status is listed (all for an empty list):
  // positions offset .. offset+num-1 (num < 0: to the end; a negative
  // offset counts back from the end). Costs the tasks walked, not all.
  std::vector<downloader::TaskPtr> TaskPage(std::span<const downloader::TaskStatus> statuses, int64_t offset,
                                            int64_t num) const;
  // The same page read in place: fn sees each task of it in order under the
  // task's state lock (held shared) and must not call into the manager.
  // Copies no task.
  void VisitTaskPage(std::span<const downloader::TaskStatus> statuses, int64_t offset, int64_t num,
                     const std::function<void(const downloader::DownloadTask&)>& fn) const;
  // Creation time and id of every listed task, in order; copies no task.
  std::vector<std::pair<WallTime, std::string>> TaskOrder(std::span<const downloader::TaskStatus> statuses) const;

  // ---- limits, settings, log lines ----
  // Stored in the settings. Bytes per second for all downloads (0 or less:
  // none); running workers at once (0 or less: no limit), queued tasks
  // starting while a raised limit allows.
  void SetGlobalSpeedLimit(int64_t limit);
  void SetMaxConcurrentTasks(int64_t limit);
  int64_t GetMaxConcurrentTasks() const;
  // Applies and stores a whole new settings record (SettingsApplication::Save).
  Status SaveSettings(const config::AppSettings* settings);
  // Refused with TakeoverFilterConflict when the stored updated_at is not
  // `base_updated_at`; gives the filter as saved.
  Result<config::ExtensionTakeoverFilterSettings> SaveExtensionTakeoverFilter(
      const std::string& base_updated_at, const config::ExtensionTakeoverFilterSettings& filter);
  config::AppSettings GetSettings() const;
  config::RetryStrategy GetRetryConfig() const;
  // Edit save_path_history and rewrite the settings file at once.
  void AddSavePath(const std::string& path);
  void RemoveSavePath(const std::string& path);
  void EmitLog(const std::string& line) const;  // one app_log line while an emitter is installed
  // An in-memory sample task for the debug switch: nothing probed, started,
  // saved or emitted.
  void InjectDebugTask(const std::string& file_name, const std::string& url, int64_t total_size,
                       int64_t downloaded, double progress, downloader::TaskStatus status,
                       const std::string& error_message, WallTime created_time);

  // ---- checksums ----
  // At most one per task, on the caller's thread without a manager lock.
  // Verify needs a "completed" task and reads the whole file; Compute gives
  // the lower-case hex digest and ends on CancelComputeChecksum, shutdown
  // or reset.
  Result<downloader::ChecksumResult> VerifyFileChecksum(const std::string& id, std::string_view algorithm,
                                                        std::string_view expected);
  Result<std::string> ComputeFileChecksum(const std::string& id, std::string_view algorithm);
  void CancelComputeChecksum(const std::string& id);

  // ---- open actions (open_actions.h) ----
  // `id` is an HTTP/FTP task id or "bt:" and a BitTorrent task id; each
  // starts xdg-open (or asks the file manager) and returns without waiting.
  Status OpenFile(const std::string& id);
  Status OpenFolder(const std::string& id);
  Status OpenConfigFolder();

 private:
  friend class DownloadManagerTestPeer;
  class Impl;
  DownloadManager();
  // Set once by Create, before anything that calls back into it starts.
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorv::manager

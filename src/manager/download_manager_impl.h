#pragma once
// DownloadManager::Impl: the state and the operations behind the
// DownloadManager facade (download_manager.h, whose comments are the
// contract of each public operation; the facade forwards each one here or
// to the component that answers it). Each operation admits itself, then
// orchestrates the components; manager.h lists them, who owns each piece
// of state and the lock order among them.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "manager/bt_operations.h"
#include "manager/bt_wiring.h"
#include "manager/checksum_jobs.h"
#include "manager/completion_notifier.h"
#include "manager/download_manager.h"
#include "manager/factory_reset.h"
#include "manager/hosted_servers.h"
#include "manager/manager_lifecycle.h"
#include "manager/open_actions.h"
#include "manager/screenshot_client.h"
#include "manager/settings_apply.h"
#include "manager/task_event_router.h"
#include "manager/task_persistence.h"
#include "manager/task_queue.h"
#include "manager/task_reader.h"
#include "manager/task_registry.h"
#include "manager/worker_registry.h"

namespace qorv::manager {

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
  void SetNotificationIcon(std::string path);
  void SetOnActivate(std::function<void()> hook);
  void SetEventEmitter(EventEmitter emitter);
  void SetNotificationService(std::shared_ptr<NotificationService> service);
  void SetHeadlessMode(bool headless);
  void SetupLogRedirection();
  Status Shutdown();
  Status ResetPersistentData();
  Status LoadTasks();
  Result<downloader::TaskPtr> CreateTask(const std::string& url, const std::string& save_path,
                                         const config::DownloadConfig* options);
  Result<downloader::TaskPtr> CreateTaskWithMeta(const std::string& url, const std::string& save_path,
                                                 const config::DownloadConfig* options,
                                                 downloader::FileMetadata* metadata);
  Status StartTask(const std::string& id);
  void SetGlobalSpeedLimit(int64_t limit);
  void SetMaxConcurrentTasks(int64_t limit);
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
  void InjectDebugTask(const std::string& file_name, const std::string& url, int64_t total_size,
                       int64_t downloaded, double progress, downloader::TaskStatus status,
                       const std::string& error_message, WallTime created_time);
  Result<downloader::ChecksumResult> VerifyFileChecksum(const std::string& id,
                                                        std::string_view algorithm,
                                                        std::string_view expected);
  Result<std::string> ComputeFileChecksum(const std::string& id, std::string_view algorithm);
  void CancelComputeChecksum(const std::string& id);
  void AddSavePath(const std::string& path);
  void RemoveSavePath(const std::string& path);
  Status OpenFile(const std::string& id);
  Status OpenFolder(const std::string& id);

  // ---- admission (every mutating entry point) ----
  bool beginManagerOperation() { return lifecycle_.Admission().Begin(); }
  OperationAdmission* admission() { return &lifecycle_.Admission(); }
  ManagerHooks serverHooks();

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

  // ---- BitTorrent (bt_inspect.cpp) ----
  // The metadata service's duplicate lookup: the stored records, not the
  // task manager's memory.
  Result<std::string> lookupBTTaskByInfoHash(const std::string& v1, const std::string& v2) const;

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
  // (lock order in manager.h). Destroyed in reverse: the servers first,
  // the registries last. ----
  ManagerLifecycle lifecycle_;
  const std::unique_ptr<config::SettingsManager> settings_;
  const std::shared_ptr<network::SpeedLimiter> limiter_;
  TaskRegistry tasks_;
  WorkerRegistry workers_;
  const TaskReader reader_{tasks_, workers_};
  TaskQueue queue_;
  std::unique_ptr<TaskPersistence> persistence_;  // set by construct()
  UIEvents events_;
  // Task changes to the UI and the extension stream.
  const TaskEventRouter task_events_{lifecycle_, reader_, workers_, events_, servers_};
  ProgressMonitor monitor_;
  CompletionNotifier notifier_;
  ChecksumJobs checksums_;
  // One client for the life of the manager, so its cache is shared.
  // Declared before the servers, whose request handlers use it: they are
  // joined before it goes.
  ScreenshotClient screenshots_;
  SettingsApplication settings_apply_;
  const OpenActions open_actions_;
  // Set by the BitTorrent construction step over bt_.
  BTWiring bt_wiring_;
  // Closed first by shutdown (after the servers stop).
  BTServices bt_;
  // The BitTorrent commands of the facade, over bt_.
  BTOperations bt_ops_{lifecycle_.Admission(), *settings_, bt_};
  // Declared last, so destroyed first: a request handler that outlived the
  // servers' bounded stop is joined here, before the BitTorrent side and
  // everything else its handlers reach are gone.
  HostedServers servers_;
};

}  // namespace qorv::manager

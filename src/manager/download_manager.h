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
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/settings_manager.h"
#include "downloader/download_task.h"
#include "manager/done_signal.h"
#include "manager/operation_admission.h"
#include "manager/task_id.h"
#include "network/speed_limiter.h"

namespace qorv::downloader {
class Downloader;
}

namespace qorv::manager {

class BoltStore;
using DownloaderPtr = std::shared_ptr<downloader::Downloader>;

struct DownloadManagerOptions {
  bool headless = false;
  // The data folder of the settings file, the task database, the JSON
  // fallback list and the BitTorrent folder; empty: config::DataDir().
  std::string data_dir;
  // Time source of task ids; the real clock when null.
  std::shared_ptr<Clock> clock;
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
  // True clears the emitter, the activate hook and the icon; start-up passes
  // the mode to the constructor instead.
  void SetHeadlessMode(bool headless);
  bool IsHeadlessMode() const { return headless_mode_.load(std::memory_order_acquire); }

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

 private:
  friend class DownloadManagerTestPeer;

  explicit DownloadManager(DownloadManagerOptions options);
  void construct();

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
  EventEmitter event_emitter_;
  std::function<void()> on_activate_;
  std::string notification_icon_;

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
  std::shared_ptr<BoltStore> store_;  // null: JSON fallback; swaps also hold persistence_mu_
  int64_t max_concurrent_tasks_ = kDefaultMaxConcurrentTasks;
  GlobalStatusCallback on_global_status_update_;

  std::mutex task_lifecycle_mu_;  // start, pause, delete, reset, config edits
  std::mutex persistence_mu_;     // every HTTP/FTP write and the final snapshot
  std::mutex lifecycle_mu_;       // shutdown against factory reset

  OperationAdmission admission_;
  std::once_flag shutdown_once_;
  Status shutdown_err_;  // written once inside shutdown_once_
};

}  // namespace qorv::manager

#pragma once
// Reaches the DownloadManager's components from tests and test helpers:
// the settings store, the global limiter, the task registry, the worker registry, the progress write, the
// persistence and the admission gate that the task start, pause and delete
// code use.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manager/lmdb_task_store.h"
#include "manager/download_manager_impl.h"

namespace qorv::manager {

class DownloadManagerTestPeer {
 public:
  using Ticket = WorkerTicket;

  explicit DownloadManagerTestPeer(DownloadManager& m) : m_(m) {}

  // The components the facade hands to nobody: a test changes the stored
  // settings without the live apply of a save, and reads the limiter.
  config::SettingsManager& Settings() { return *m_.impl_->settings_; }
  const std::shared_ptr<network::SpeedLimiter>& GlobalLimiter() { return m_.impl_->limiter_; }

  void AddTask(const downloader::TaskPtr& t) { m_.impl_->tasks_.Put(t); }
  bool RemoveTask(const std::string& id) { return m_.impl_->tasks_.Remove(id) != nullptr; }
  downloader::TaskPtr Task(const std::string& id) { return m_.impl_->tasks_.Find(id); }
  size_t TaskCount() { return m_.impl_->tasks_.Size(); }
  Ticket RegisterWorker(const std::string& id, std::function<void()> cancel,
                        DownloaderPtr downloader = nullptr) {
    return m_.impl_->workers_.Register(id, std::move(cancel), std::move(downloader));
  }
  // A fake worker's finish: drops its record while it is still the
  // current one and closes its done signal.
  void FinishWorker(const std::string& id, const Ticket& ticket) {
    m_.impl_->workers_.Release(id, ticket, [](bool) {});
    if (ticket.done) ticket.done->Close();
  }
  void AddChecksum(const std::string& id, ContextPtr ctx, DoneSignalPtr done) {
    m_.impl_->checksums_.Add(id, std::move(ctx), std::move(done));
  }
  Status SaveWorkerProgress(const downloader::TaskPtr& task, uint64_t generation,
                            const DownloaderPtr& downloader = nullptr) {
    // Progress of a running task is written behind; the flush makes the
    // call's effect visible in the database at once.
    if (Status st = m_.impl_->saveWorkerProgress(task, downloader, generation); !st) return st;
    return m_.impl_->persistence_->FlushRecords();
  }
  Status DeleteTaskRecord(const std::string& id, const downloader::TaskPtr& expected = nullptr) {
    return m_.impl_->deleteTaskRecord(id, expected);
  }
  void TriggerSave() { m_.impl_->persistence_->RequestSave(); }
  // Waits until no background save is pending or being written.
  void WaitSaverIdle() { m_.impl_->persistence_->WaitSaverIdle(); }
  bool BeginOperation() { return m_.impl_->beginManagerOperation(); }
  // Stands in for the BitTorrent facade's side of a settings save.
  void SetBTSettingsTarget(BTSettingsTarget* bt) { m_.impl_->settings_apply_.SetBTTarget(bt); }
  // The factory reset with its time-out, items and store closing chosen.
  Status ResetWith(const ResetPlan& plan) { return m_.impl_->resetPersistentData(plan); }
  void SetBTResetHooks(BTResetHooks hooks) { m_.impl_->bt_wiring_.reset = std::move(hooks); }
  // Stands in for the BitTorrent task manager's lookup of the open actions.
  void SetBTTaskCopy(std::function<std::optional<torrent::Task>(const std::string&)> copy) {
    m_.impl_->bt_wiring_.task_copy = std::move(copy);
  }
  void EndOperation() { m_.impl_->lifecycle_.Admission().End(); }
  int64_t AdmittedOperations() { return m_.impl_->lifecycle_.Admission().Admitted(); }
  std::shared_ptr<LmdbTaskStore> Store() { return m_.impl_->persistence_->Store(); }
  std::string NewTaskID() { return m_.impl_->tasks_.NewID(); }
  // Copies of the tasks whose status is listed (all for an empty list), in
  // creation order.
  std::vector<downloader::TaskPtr> SortedTasksByStatuses(std::span<const downloader::TaskStatus> statuses) {
    return m_.impl_->reader_.ByStatuses(statuses);
  }
  bool MonitorStopped() { return m_.impl_->monitor_.Stopped(); }
  // Ends the monitor's own loop, so that only the caller's passes run.
  void StopMonitor() { m_.impl_->monitor_.Stop(); }
  // One pass of the progress monitor, on the calling thread.
  void CalculateSpeeds() { m_.impl_->monitor_.CalculateSpeeds(); }
  void EmitBulkUpdate() { m_.impl_->task_events_.BulkUpdate(); }
  // What the last tasks_updated round encoded whole, patched and kept.
  RunningTaskRecords::RoundStats LastTasksUpdatedRound() { return m_.impl_->events_.LastTasksUpdatedRound(); }
  // The worker's announcement of a completed file.
  void CountCompletion(const std::string& file_name) { m_.impl_->notifier_.CountCompletion(file_name); }
  // Completions counted and whether a debounce timer is pending.
  std::pair<int, bool> NotifyState() { return m_.impl_->notifier_.PendingState(); }
  std::string NotificationIcon() { return m_.impl_->notifier_.Icon(); }
  // The permission step as it runs on `platform`.
  // Cancels the running worker of `id` the way a pause does; false when
  // none runs.
  bool CancelWorker(const std::string& id) {
    bool cancelled = false;
    m_.impl_->workers_.CancelWhile([&](const WorkerRegistry::CancelFn& cancel) { cancelled = cancel(id); });
    return cancelled;
  }
  // A worker of `id` has not run its finish step yet.
  bool WorkerRunning(const std::string& id) { return m_.impl_->workers_.Running(id); }
  DownloaderPtr ActiveDownloader(const std::string& id) { return m_.impl_->workers_.Downloader(id); }
  size_t ActiveWorkers() { return m_.impl_->workers_.Count(); }
  // Worker threads whose body (finish step included) has not returned.
  size_t WorkerThreadsRunning() { return m_.impl_->workers_.ThreadsRunning(); }
  void SetWorkerStopTimeout(Duration d) { m_.impl_->workers_.SetStopTimeout(d); }
  // Every worker replaced by a newer one has run its finish step.
  bool StaleWorkersDone() { return m_.impl_->workers_.StaleRunning() == 0; }

 private:
  DownloadManager& m_;
};

}  // namespace qorv::manager

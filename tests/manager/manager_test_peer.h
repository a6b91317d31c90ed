#pragma once
// Reaches the DownloadManager's internal bookkeeping from tests and test
// helpers: the task map, the worker registry, the progress write and the
// admission gate that the task start, pause and delete code use.

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "manager/bolt_store.h"
#include "manager/download_manager.h"

namespace qorv::manager {

class DownloadManagerTestPeer {
 public:
  using Ticket = DownloadManager::WorkerTicket;

  explicit DownloadManagerTestPeer(DownloadManager& m) : m_(m) {}

  void AddTask(const downloader::TaskPtr& t) {
    std::unique_lock lock(m_.mu_);
    m_.tasks_[t->ID] = t;
  }
  downloader::TaskPtr Task(const std::string& id) {
    std::shared_lock lock(m_.mu_);
    auto it = m_.tasks_.find(id);
    return it == m_.tasks_.end() ? nullptr : it->second;
  }
  size_t TaskCount() {
    std::shared_lock lock(m_.mu_);
    return m_.tasks_.size();
  }
  Ticket RegisterWorker(const std::string& id, std::function<void()> cancel,
                        DownloaderPtr downloader = nullptr) {
    std::unique_lock lock(m_.mu_);
    return m_.registerWorkerLocked(id, std::move(cancel), std::move(downloader));
  }
  void FinishWorker(const std::string& id, const Ticket& ticket) {
    std::unique_lock lock(m_.mu_);
    m_.finishWorkerLocked(id, ticket);
  }
  void AddChecksum(const std::string& id, std::function<void()> cancel, DoneSignalPtr done) {
    std::unique_lock lock(m_.mu_);
    m_.checksum_cancels_[id] = std::move(cancel);
    m_.checksum_dones_[id] = std::move(done);
  }
  Status SaveWorkerProgress(const downloader::TaskPtr& task, uint64_t generation,
                            const DownloaderPtr& downloader = nullptr) {
    return m_.saveWorkerProgress(task, downloader, generation);
  }
  Status DeleteTaskRecord(const std::string& id, const downloader::TaskPtr& expected = nullptr) {
    return m_.deleteTaskRecord(id, expected);
  }
  void TriggerSave() { m_.triggerSave(); }
  bool BeginOperation() { return m_.beginManagerOperation(); }
  void EndOperation() { m_.endManagerOperation(); }
  int64_t AdmittedOperations() { return m_.admission_.Admitted(); }
  std::shared_ptr<BoltStore> Store() {
    std::shared_lock lock(m_.mu_);
    return m_.store_;
  }
  std::string NewTaskID() { return m_.newTaskID(); }
  bool MonitorStopped() { return m_.stop_monitor_->Closed(); }
  // One pass of the progress monitor, on the calling thread.
  void CalculateSpeeds() { m_.calculateSpeeds(); }
  void EmitBulkUpdate() { m_.emitBulkUpdate(); }
  // The worker's announcement of a completed file.
  void CountCompletion(const std::string& file_name) { m_.triggerDownloadCompleteNotification(file_name); }
  // Completions counted and whether a debounce timer is pending.
  std::pair<int, bool> NotifyState() {
    std::lock_guard lock(m_.notify_mu_);
    return {m_.notify_pending_num_, m_.notify_timer_ != nullptr};
  }
  // The permission step as it runs on `platform`.
  void EnsureNotificationAuthorizationOn(std::string_view platform) {
    m_.logNotificationAuthorization(platform);
  }
  // Cancels the running worker of `id` the way a pause does; false when
  // none runs.
  bool CancelWorker(const std::string& id) {
    std::function<void()> cancel;
    {
      std::shared_lock lock(m_.mu_);
      auto it = m_.active_tasks_.find(id);
      if (it == m_.active_tasks_.end() || !it->second.cancel) return false;
      cancel = it->second.cancel;
    }
    cancel();
    return true;
  }
  // A worker of `id` has not run its finish step yet.
  bool WorkerRunning(const std::string& id) {
    std::shared_lock lock(m_.mu_);
    auto it = m_.worker_dones_.find(id);
    return it != m_.worker_dones_.end() && !it->second->Closed();
  }
  DownloaderPtr ActiveDownloader(const std::string& id) {
    std::shared_lock lock(m_.mu_);
    auto it = m_.active_tasks_.find(id);
    return it == m_.active_tasks_.end() ? nullptr : it->second.downloader;
  }
  size_t ActiveWorkers() {
    std::shared_lock lock(m_.mu_);
    return m_.active_tasks_.size();
  }
  void SetWorkerStopTimeout(Duration d) { m_.worker_stop_timeout_ = d; }
  // Every worker replaced by a newer one has run its finish step.
  bool StaleWorkersDone() {
    std::shared_lock lock(m_.mu_);
    return std::all_of(m_.stale_worker_dones_.begin(), m_.stale_worker_dones_.end(),
                       [](const DoneSignalPtr& d) { return d->Closed(); });
  }

 private:
  DownloadManager& m_;
};

}  // namespace qorv::manager

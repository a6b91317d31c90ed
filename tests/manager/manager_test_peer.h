#pragma once
// Reaches the DownloadManager's internal bookkeeping from tests and test
// helpers: the task map, the worker registry, the progress write and the
// admission gate that the task start, pause and delete code use.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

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

 private:
  DownloadManager& m_;
};

}  // namespace qorv::manager

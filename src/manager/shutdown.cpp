// The ordered teardown of the manager.

#include "base/logger.h"
#include "manager/bolt_store.h"
#include "manager/download_manager.h"

namespace qorv::manager {

using downloader::TaskPtr;

Status DownloadManager::Shutdown() {
  std::call_once(shutdown_once_, [this] { shutdown_err_ = shutdown(); });
  return shutdown_err_;
}

Status DownloadManager::shutdown() {
  std::lock_guard lifecycle(lifecycle_mu_);
  std::vector<Error> errs;

  // No new work from here on; every admitted call (and every background
  // save it started) finishes first.
  stopOperationAdmissionAndWait();
  stopRemoteServers(errs);

  std::vector<std::function<void()>> cancels;
  std::vector<DoneSignalPtr> dones;
  {
    std::unique_lock lock(mu_);
    stop_monitor_->Close();
    for (const auto& [id, worker] : active_tasks_) {
      if (worker.cancel) cancels.push_back(worker.cancel);
    }
    for (const auto& [id, cancel] : checksum_cancels_) {
      if (cancel) cancels.push_back(cancel);
    }
    for (const auto& [id, done] : worker_dones_) dones.push_back(done);
    for (const auto& done : stale_worker_dones_) dones.push_back(done);
    for (const auto& [id, done] : checksum_dones_) dones.push_back(done);
  }
  // Outside mu_: a worker's finish step takes it.
  for (const auto& cancel : cancels) cancel();
  for (const auto& done : dones) {
    if (done) done->Wait();
  }

  // The final snapshot sees every task as its worker left it.
  std::lock_guard persistence(persistence_mu_);
  std::shared_ptr<BoltStore> store;
  std::vector<TaskPtr> snapshots;
  {
    std::unique_lock lock(mu_);
    store = store_;
    snapshots = snapshotAllTasksLocked();
  }
  if (store) {
    if (auto st = store->SaveTaskSnapshots(snapshots); !st) {
      errs.push_back(Wrapf("保存退出任务快照: {}", st.error()));
    }
    if (auto st = store->Close(); !st) {
      errs.push_back(Wrapf("关闭任务数据库: {}", st.error()));
    } else {
      std::unique_lock lock(mu_);
      if (store_ == store) {
        store_.reset();
      } else {
        errs.push_back(Errorf("任务数据库 owner 在关闭期间发生变化"));
      }
    }
  }
  if (errs.empty()) return Ok();
  return Fail(Error::Join(std::move(errs)));
}

}  // namespace qorv::manager

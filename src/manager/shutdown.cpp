// The ordered teardown of the manager.

#include "base/logger.h"
#include "manager/download_manager_impl.h"

namespace qorv::manager {

Status DownloadManager::Impl::Shutdown() {
  return lifecycle_.ShutdownOnce([this] { return shutdown(); });
}

void DownloadManager::Impl::detachBTSettings() {
  settings_apply_.Serialised([this] { settings_apply_.SetBTTarget(nullptr); });
}

std::vector<DoneSignalPtr> DownloadManager::Impl::cancelAllWork() {
  std::vector<std::function<void()>> cancels = workers_.Cancels();
  const std::vector<ContextPtr> checksum_ctxs = checksums_.Contexts();
  std::vector<DoneSignalPtr> dones = workers_.AllDones();
  const std::vector<DoneSignalPtr> checksum_dones = checksums_.Dones();
  dones.insert(dones.end(), checksum_dones.begin(), checksum_dones.end());
  // Outside every lock: a worker's finish step takes them.
  for (const auto& cancel : cancels) cancel();
  for (const auto& ctx : checksum_ctxs) ctx->Cancel();
  return dones;
}

Status DownloadManager::Impl::shutdown() {
  std::lock_guard lifecycle(lifecycle_.LifecycleMutex());
  std::vector<Error> errs;

  // No new work from here on; every admitted call finishes first.
  lifecycle_.Admission().CloseAndWait();
  // A list download in progress ends here; it may still publish what it
  // already received.
  bt_.CloseSubscriptions();
  // The servers take no more requests, and the background starts they
  // began have ended (refused by the closed gate at the latest).
  servers_.Stop(errs);
  monitor_.Stop();

  const std::vector<DoneSignalPtr> dones = cancelAllWork();
  for (const auto& done : dones) {
    if (done) done->Wait();
  }
  // The finish steps go on briefly after their done signal (an event, the
  // queue refill the closed gate refuses); their threads end here.
  workers_.JoinThreads();

  // The BitTorrent task manager stops and saves its tasks and closes the
  // engine, then the metadata service ends its inspections; both before
  // the database closes. No save reaches them any more.
  detachBTSettings();
  bt_.Close(errs);

  // The final snapshot sees every task as its worker left it.
  persistence_->Close(errs);
  if (errs.empty()) return Ok();
  return Fail(Error::Join(std::move(errs)));
}

}  // namespace qorv::manager

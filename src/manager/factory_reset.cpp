// The factory reset of the manager and its helpers.

#include "manager/factory_reset.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/file_util.h"
#include "base/logger.h"
#include "manager/lmdb_task_store.h"
#include "manager/download_manager_impl.h"
#include "manager/tracker_subscriptions.h"

namespace qorv::manager {

ResetPlan DefaultResetPlan(const std::string& data_dir, const std::string& settings_path,
                           const std::string& tasks_json_path) {
  const std::string db = JoinPath(data_dir, kTaskStoreFileName);
  ResetPlan plan;
  plan.files = {settings_path, db,
                // LMDB's reader table beside the database (MDB_NOSUBDIR).
                db + "-lock",
                // Task records not yet applied to it.
                TaskJournalPath(db), tasks_json_path, TrackerSubscriptionCachePath(data_dir)};
  plan.folder = JoinPath(JoinPath(data_dir, "bt"), "metainfo");
  return plan;
}

Status waitForResetWorkers(const std::vector<DoneSignalPtr>& dones, std::chrono::milliseconds timeout) {
  if (dones.empty()) return Ok();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (size_t i = 0; i < dones.size(); ++i) {
    if (dones[i] == nullptr) continue;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (!dones[i]->WaitFor(left > std::chrono::nanoseconds::zero() ? left : std::chrono::nanoseconds::zero())) {
      const Error cause = Error::New("等待活动任务退出超时");
      return Fail(Wrapf("{}，仍有 {} 个任务未退出", cause, dones.size() - i));
    }
  }
  return Ok();
}

Error resetBarrierError(const Error& cause) { return Wrapf("重置资源释放失败，未删除任何持久化文件: {}", cause); }

Status removeFileWithRetry(const std::string& path, int attempts, std::chrono::milliseconds wait) {
  Error last;
  for (int i = 0; i < attempts; ++i) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
    last = Error::FromErrno(errno, "remove " + path);
    std::this_thread::sleep_for(wait);
  }
  return Fail(last);
}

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
Status DownloadManager::Impl::ResetPersistentData() {
  return resetPersistentData(DefaultResetPlan(data_dir_, settings_->SettingsPath(), tasks_json_path_));
}

Status DownloadManager::Impl::resetPersistentData(const ResetPlan& plan) {
  // Held throughout: a shutdown waits until the reset is over.
  std::lock_guard lifecycle(lifecycle_.LifecycleMutex());
  std::vector<Error> errs;

  // Closed for the rest of the process, whatever happens below.
  lifecycle_.Admission().CloseAndWait();
  servers_.Stop(errs);

  const std::vector<DoneSignalPtr> dones = cancelAllWork();
  if (Status st = waitForResetWorkers(dones, plan.worker_timeout); !st) errs.push_back(st.error());
  if (!errs.empty()) return Fail(resetBarrierError(Error::Join(std::move(errs))));

  detachBTSettings();
  if (bt_wiring_.reset.close_subscriptions) bt_wiring_.reset.close_subscriptions();
  if (bt_wiring_.reset.close_task_manager) {
    if (Status st = bt_wiring_.reset.close_task_manager(); !st) errs.push_back(Wrapf("关闭 BT 任务管理器: {}", st.error()));
  }
  if (bt_wiring_.reset.close_metadata) {
    if (Status st = bt_wiring_.reset.close_metadata(); !st) errs.push_back(Wrapf("关闭 BT metadata 服务: {}", st.error()));
  }
  if (!errs.empty()) return Fail(resetBarrierError(Error::Join(std::move(errs))));

  if (Status st = persistence_->CloseForReset(plan.close_store); !st) return Fail(resetBarrierError(st.error()));

  std::vector<std::string> failures;
  for (const std::string& path : plan.files) {
    if (Status st = removeFileWithRetry(path); !st) failures.push_back(fmt::format("{}: {}", path, st.error()));
  }
  if (!plan.folder.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(plan.folder, ec);
    if (ec) failures.push_back(fmt::format("{}: {}", plan.folder, ec.message()));
  }
  if (!failures.empty()) return Fail(Errorf("删除持久化文件失败: {}", fmt::join(failures, "; ")));
  Logf("[Reset] 已删除设置与任务持久化文件");
  return Ok();
}

}  // namespace qorv::manager

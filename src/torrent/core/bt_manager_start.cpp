// Starting and queueing: the one start routine every road to a running
// task passes through, the engine's lazy creation and the recording of
// start failures.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/quote.h"
#include "torrent/core/detail/bt_execution.h"
#include "torrent/core/task_data.h"

namespace qorv::torrent {

namespace {
constexpr std::string_view kStartOp = "start_bt_task";

// A complete task starts only to seed, and only while its seed limits allow.
Status validateTaskStartPolicy(const Task& task, WallTime at) {
  // Incomplete tasks pass at once. A selected size of 0 never counts as complete, so it passes
  // too.
  if (!(task.SelectedSize > 0 && task.SelectedCompleted >= task.SelectedSize)) return Ok();
  // A complete task in another state, such as failed, may start without seeding enabled, which
  // lets its data be verified again.
  if (!detail::statusIn(task.Status, {kStatusPaused, kStatusQueued, kStatusCompleted})) return Ok();
  // Data deleted or cut while the application was stopped: the record's
  // completion no longer holds, and the start verifies and fetches the rest.
  if (!SelectedDataOnDisk(task)) return Ok();
  if (!task.Seed.Enabled) {
    return Fail(NewErrorText(kErrInvalidTransition, kStartOp, task.ID, "",
                             "任务下载已完成，请先在任务属性中开启“完成后做种”"));
  }
  if (SeedPolicyReached(task, at)) {
    return Fail(NewErrorText(kErrInvalidTransition, kStartOp, task.ID, "",
                             "任务已达到做种停止条件，请先调整停止比例或停止时长"));
  }
  return Ok();
}

}  // namespace

// Takes operations_ and leaves the work to startTask, which expects its caller to hold that lock.
Status Manager::StartTask(const std::string& id) {
  MutexLock ops(operations_);
  return startTask(id);
}

Status Manager::ResumeStartupSeeding() {
  MutexLock ops(operations_);
  if (auto st = ensureOpen(); !st) return st;
  std::vector<std::string> ids;
  {
    ReaderLock lock(mu_);
    // Ids are only collected here, because startTask locks mu_ itself and replaces records.
    for (const auto& [id, r] : records_) {
      const Task& t = r.task;
      if (t.SelectedSize > 0 && t.SelectedCompleted >= t.SelectedSize && t.Seed.Enabled &&
          (t.Status == kStatusSeeding || t.Status == kStatusQueued)) {
        ids.push_back(id);
      }
    }
  }
  // A fixed order decides who gets the slots: with a limit of 5 and 7 such tasks, the five lowest
  // ids start and the other two are queued, provided no other task is active.
  std::sort(ids.begin(), ids.end());
  std::vector<Error> failures;
  // One failed start does not keep the rest from being tried; the errors are joined at the end.
  for (const auto& id : ids) failures.push_back(detail::errorOf(startTask(id)));
  return detail::failStatus(Error::Join(std::move(failures)));
}

Status Manager::startChecksLocked(const std::string& id, bool* running) const {
  // The caller holds mu_, for reading or writing. Ok with *running set means the task already has
  // an execution and there is nothing to start, so callers must look at both results.
  const TaskRecord* r = findLocked(id);
  if (!r) return Fail(NewErrorText(kErrTaskNotFound, kStartOp, id, "", "BT 任务不存在"));
  *running = r->execution != nullptr;
  if (*running) return Ok();
  const Task& t = r->task;
  if (detail::statusIn(t.Status, {kStatusDeleting, kStatusDeleteFailed, kStatusStopping})) {
    return Fail(NewErrorText(kErrInvalidTransition, kStartOp, id, "",
                             fmt::format("状态 {} 不允许启动", Quote(t.Status))));
  }
  // A forced verification skips the seeding rules; otherwise a finished task with seeding off
  // could not be rechecked.
  if (!r->force_verification) return validateTaskStartPolicy(t, now());
  return Ok();
}

// The steps in order: the checks on a copy, the storage checks without
// the map lock, the switch to "checking" (or "queued" when every slot is
// taken) with the next generation, the engine's torrent, the hand-over.
Status Manager::startTask(const std::string& id) {
  // The caller holds operations_ but neither mu_ nor engine_mu_, as both are taken below.
  if (auto st = ensureOpen(); !st) return st;
  Task copy;
  {
    ReaderLock lock(mu_);
    bool running = false;
    // Starting a task that already runs returns Ok and changes nothing.
    if (auto st = startChecksLocked(id, &running); !st || running) return st;
    copy = findLocked(id)->task.Clone();
  }

  // These steps read files and may be slow, so they work on the copy without mu_. A failure in one
  // of them is recorded on the task as failed.
  auto metainfo = files_.ReadMetainfo(&copy);
  if (!metainfo) return Fail(persistStartPreflightFailure(id, metainfo.error()));
  auto bytes = files_.RemainingBytes(*metainfo, copy);
  if (!bytes) return Fail(persistStartPreflightFailure(id, bytes.error()));
  if (auto st = files_.Preflight("preflight_start_bt_task", id, copy.SaveRoot, *bytes); !st) {
    return Fail(persistStartPreflightFailure(id, st.error()));
  }

  uint64_t generation = 0;
  Task checking;
  {
    MutexLock lock(mu_);
    bool running = false;
    // Repeated because mu_ was free during the storage checks and the record may have changed or
    // gone.
    if (auto st = startChecksLocked(id, &running); !st || running) return st;
    TaskRecord& r = *findForWriteLocked(id);
    // With a limit of 5 and five tasks active, this one is queued. Ok then means accepted, not
    // running.
    if (activeCountLocked() >= max_active_) {
      Task queued = r.task.Clone();
      queued.Status = kStatusQueued;
      detail::clearError(queued);
      queued.UpdatedTime = now();
      if (auto st = store_->SaveBTTask(queued); !st) {
        return Fail(EnsureCoded(st.error(), kErrPersistence, "persist_queued_bt_task", id));
      }
      r.task = queued.Clone();
      lock.Unlock();
      notifyTask(queued);
      return Ok();  // a forced verification stays for the start from the queue
    }
    checking = r.task.Clone();
    checking.Status = kStatusChecking;
    checking.CheckingProgress = 0;
    checking.ZeroCounters();
    detail::clearError(checking);
    checking.UpdatedTime = now();
    // Saved before the record changes: if the store fails, memory still shows the previous state
    // and the forced verification is kept.
    if (auto st = store_->SaveBTTask(checking); !st) {
      return Fail(EnsureCoded(st.error(), kErrPersistence, "persist_checking_bt_task", id));
    }
    r.force_verification = false;
    // The number identifies this start. If it is 4 and a later start makes it 5, a late failure
    // report carrying 4 no longer matches and is ignored by failStart.
    generation = ++r.generation;
    r.task = checking.Clone();
  }

  auto engine = getEngine();
  if (!engine) return Fail(failStart(id, generation, engine.error()));
  EngineAddResult added = (*engine)->AddTask(checking, *metainfo);
  // Both handles are needed to run, so a result without an error but lacking one is turned into an
  // error.
  if (!added.error) {
    if (!added.torrent) {
      added.error = Error::New("download engine AddTask 返回 nil torrent handle");
    } else if (!added.storage) {
      added.error = Error::New("download engine AddTask 返回 nil storage owner");
    }
  }
  if (added.error) {
    Error coded = EnsureCoded(added.error, kErrEngine, "add_download_engine_task", id);
    // Nothing was handed over, so there is nothing to release.
    if (!added.torrent && !added.storage) return Fail(failStart(id, generation, coded));
    // The engine failed but left a torrent or a storage behind. A temporary runtime takes what
    // there is and is stopped, and a failure of that stop is reported with the first error.
    auto released = TaskRuntime::New(ctx_, id, generation, added.torrent, std::move(added.storage));
    Error stopped = detail::errorOf(released->Stop(nullptr));
    return Fail(failStart(id, generation, Error::Join({coded, stopped})));
  }
  return launchExecution(id, generation, checking, std::move(added));
}

Result<std::shared_ptr<DownloadEngine>> Manager::getEngine() {
  constexpr std::string_view kOp = "create_download_engine";
  // Held while the factory runs, so two callers cannot create two engines. A failed creation
  // leaves engine_ empty and the next start tries again.
  MutexLock lock(engine_mu_);
  if (engine_) return engine_;
  if (!engine_factory_) return Fail(NewErrorText(kErrEngine, kOp, "", "", "download engine factory 未配置"));
  auto made = engine_factory_();
  if (!made) return Fail(EnsureCoded(made.error(), kErrEngine, kOp, ""));
  if (!*made) return Fail(NewErrorText(kErrEngine, kOp, "", "", "download engine factory 返回 nil"));
  engine_ = std::move(*made);
  return engine_;
}

Error Manager::failStart(const std::string& id, uint64_t generation, Error err) {
  Task copy;
  {
    MutexLock lock(mu_);
    TaskRecord* r = findForWriteLocked(id);
    // The task is gone or a newer start owns it: the error goes back to the caller but the record
    // is not marked failed.
    if (!r || r->generation != generation) return err;
    r->task.Status = kStatusFailed;
    detail::recordFailure(r->task, err);
    r->task.UpdatedTime = now();
    copy = r->task.Clone();
  }
  // The record already shows the failure in memory at this point; if saving fails, both errors are
  // returned.
  if (auto st = persistExecutionTerminal(copy); !st) {
    return NewError(kErrPersistence, "persist_failed_bt_start", id, "", Error::Join({err, st.error()}));
  }
  return err;
}

Error Manager::persistStartPreflightFailure(const std::string& id, Error err) {
  constexpr std::string_view kOp = "persist_bt_preflight_failure";
  Task copy;
  {
    MutexLock lock(mu_);
    TaskRecord* r = findForWriteLocked(id);
    if (!r) return Error::Join({err, NewErrorText(kErrTaskNotFound, kOp, id, "", "BT 任务不存在")});
    // No generation exists yet at this stage, so an execution is the sign that the task is running
    // and must not be marked failed.
    if (r->execution) return err;
    copy = r->task.Clone();
    copy.Status = kStatusFailed;
    copy.ZeroCounters();
    detail::recordFailure(copy, err);
    copy.UpdatedTime = now();
    // Unlike failStart, the copy is stored first: if that fails, the record keeps its earlier
    // state and both errors are returned.
    if (auto st = store_->SaveBTTask(copy); !st) {
      return Error::Join({err, EnsureCoded(st.error(), kErrPersistence, kOp, id)});
    }
    r->task = copy.Clone();
    r->force_verification = false;
  }
  notifyTask(copy);
  return err;
}

}  // namespace qorv::torrent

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
}  // namespace

Status Manager::StartTask(const std::string& id) {
  std::unique_lock ops(operations_);
  return startTask(id);
}

Status Manager::ResumeStartupSeeding() {
  std::unique_lock ops(operations_);
  if (auto st = ensureOpen(); !st) return st;
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, t] : tasks_) {
      if (t.SelectedSize > 0 && t.SelectedCompleted >= t.SelectedSize && t.Seed.Enabled &&
          (t.Status == kStatusSeeding || t.Status == kStatusQueued)) {
        ids.push_back(id);
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  std::vector<Error> failures;
  for (const auto& id : ids) failures.push_back(detail::errorOf(startTask(id)));
  return detail::failStatus(Error::Join(std::move(failures)));
}

Status Manager::validateTaskStartPolicy(const Task& task, WallTime at) const {
  if (!(task.SelectedSize > 0 && task.SelectedCompleted >= task.SelectedSize)) return Ok();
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

Status Manager::startChecksLocked(const std::string& id, bool* running) const {
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return Fail(NewErrorText(kErrTaskNotFound, kStartOp, id, "", "BT 任务不存在"));
  *running = executions_.contains(id);
  if (*running) return Ok();
  const Task& t = it->second;
  if (detail::statusIn(t.Status, {kStatusDeleting, kStatusDeleteFailed, kStatusStopping})) {
    return Fail(NewErrorText(kErrInvalidTransition, kStartOp, id, "",
                             fmt::format("状态 {} 不允许启动", Quote(t.Status))));
  }
  if (!force_verification_.contains(id)) return validateTaskStartPolicy(t, now());
  return Ok();
}

Status Manager::startTask(const std::string& id) {
  if (auto st = ensureOpen(); !st) return st;
  Task copy;
  {
    std::shared_lock lock(mu_);
    bool running = false;
    if (auto st = startChecksLocked(id, &running); !st || running) return st;
    copy = tasks_.at(id).Clone();
  }

  // Storage checks, without the map lock.
  auto metainfo = readTaskMetainfo(&copy);
  if (!metainfo) return Fail(persistStartPreflightFailure(id, metainfo.error()));
  auto bytes = remainingBytes(*metainfo, copy);
  if (!bytes) return Fail(persistStartPreflightFailure(id, bytes.error()));
  if (auto st = ensureStoragePreflight("preflight_start_bt_task", id, copy.SaveRoot, *bytes); !st) {
    return Fail(persistStartPreflightFailure(id, st.error()));
  }

  uint64_t generation = 0;
  Task checking;
  {
    std::unique_lock lock(mu_);
    bool running = false;
    if (auto st = startChecksLocked(id, &running); !st || running) return st;
    Task& live = tasks_.at(id);
    if (static_cast<int>(executions_.size()) >= max_active_) {
      Task queued = live.Clone();
      queued.Status = kStatusQueued;
      detail::clearError(queued);
      queued.UpdatedTime = now();
      if (auto st = store_->SaveBTTask(queued); !st) {
        return Fail(EnsureCoded(st.error(), kErrPersistence, "persist_queued_bt_task", id));
      }
      live = queued.Clone();
      lock.unlock();
      notifyTask(queued);
      return Ok();  // a forced verification stays for the start from the queue
    }
    const uint64_t previous = generation_.contains(id) ? generation_.at(id) : 0;
    checking = live.Clone();
    checking.Status = kStatusChecking;
    checking.CheckingProgress = 0;
    checking.ZeroCounters();
    detail::clearError(checking);
    checking.UpdatedTime = now();
    if (auto st = store_->SaveBTTask(checking); !st) {
      return Fail(EnsureCoded(st.error(), kErrPersistence, "persist_checking_bt_task", id));
    }
    force_verification_.erase(id);
    generation = previous + 1;
    generation_[id] = generation;
    live = checking.Clone();
  }

  auto engine = getEngine();
  if (!engine) return Fail(failStart(id, generation, engine.error()));
  EngineAddResult added = (*engine)->AddTask(checking, *metainfo);
  if (!added.error) {
    if (!added.torrent) {
      added.error = Error::New("download engine AddTask 返回 nil torrent handle");
    } else if (!added.storage) {
      added.error = Error::New("download engine AddTask 返回 nil storage owner");
    }
  }
  if (added.error) {
    Error coded = EnsureCoded(added.error, kErrEngine, "add_download_engine_task", id);
    if (!added.torrent && !added.storage) return Fail(failStart(id, generation, coded));
    auto released = TaskRuntime::New(ctx_, id, generation, added.torrent, std::move(added.storage));
    Error stopped = detail::errorOf(released->Stop(nullptr));
    return Fail(failStart(id, generation, Error::Join({coded, stopped})));
  }
  return launchExecution(id, generation, checking, std::move(added));
}

Status Manager::launchExecution(const std::string& id, uint64_t generation, const Task& checking,
                                EngineAddResult added) {
  auto exec = std::make_shared<Execution>();
  exec->generation = generation;
  exec->torrent = added.torrent;
  exec->failures = added.torrent->StorageFailures();
  exec->runtime = TaskRuntime::New(ctx_, id, generation, added.torrent, std::move(added.storage));
  exec->direct_seeding_resume =
      detail::selectedComplete(checking) && !added.torrent->InitialVerificationRequired();
  exec->last_progress_persisted_at = now();

  {
    std::unique_lock lock(mu_);
    const bool stale = closed_ || !tasks_.contains(id) || !generation_.contains(id) ||
                       generation_.at(id) != generation;
    if (stale || tasks_.at(id).Status != kStatusChecking) {
      lock.unlock();
      (void)exec->runtime->Stop(nullptr);
      return Fail(NewErrorText(kErrInvalidTransition, kStartOp, id, "", "任务在启动期间已变更"));
    }
    executions_[id] = exec;
  }
  if (!exec->direct_seeding_resume) notifyTask(checking);

  auto outcome = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> outcome_future = outcome->get_future();
  std::shared_ptr<FirstResult> first;
  std::future<Error> first_future;
  if (exec->direct_seeding_resume) {
    first = std::make_shared<FirstResult>();
    first_future = first->Future();
  }
  auto runner = [this, exec, id, outcome, first](const ContextPtr&) {
    Outcome out;
    auto st = RunSafe("BT 任务运行 " + id, [&] { out = runExecution(exec, id, first.get()); });
    if (!st) out = Outcome{.completed = false, .err = st.error()};
    if (first) first->Send(out.err);
    outcome->set_value(std::move(out));
  };
  if (auto st = exec->runtime->Go("BT 任务运行 " + id, runner); !st) {
    (void)exec->runtime->Stop(nullptr);
    {
      std::unique_lock lock(mu_);
      if (auto e = executions_.find(id); e != executions_.end() && e->second == exec) executions_.erase(e);
    }
    return Fail(failStart(id, generation, st.error()));
  }
  awaiters_.Go("BT 任务结束等待 " + id, [this, id, exec, f = std::make_shared<std::future<Outcome>>(
                                                          std::move(outcome_future))]() mutable {
    awaitExecution(id, exec, std::move(*f));
  });
  if (!first) return Ok();
  return detail::failStatus(first_future.get());
}

Result<std::shared_ptr<DownloadEngine>> Manager::getEngine() {
  constexpr std::string_view kOp = "create_download_engine";
  std::lock_guard lock(engine_mu_);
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
    std::unique_lock lock(mu_);
    auto it = tasks_.find(id);
    auto g = generation_.find(id);
    if (it == tasks_.end() || g == generation_.end() || g->second != generation) return err;
    it->second.Status = kStatusFailed;
    detail::recordFailure(it->second, err);
    it->second.UpdatedTime = now();
    copy = it->second.Clone();
  }
  if (auto st = persistExecutionTerminal(copy); !st) {
    return NewError(kErrPersistence, "persist_failed_bt_start", id, "", Error::Join({err, st.error()}));
  }
  return err;
}

Error Manager::persistStartPreflightFailure(const std::string& id, Error err) {
  constexpr std::string_view kOp = "persist_bt_preflight_failure";
  Task copy;
  {
    std::unique_lock lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) {
      return Error::Join({err, NewErrorText(kErrTaskNotFound, kOp, id, "", "BT 任务不存在")});
    }
    if (executions_.contains(id)) return err;
    copy = it->second.Clone();
    copy.Status = kStatusFailed;
    copy.ZeroCounters();
    detail::recordFailure(copy, err);
    copy.UpdatedTime = now();
    if (auto st = store_->SaveBTTask(copy); !st) {
      return Error::Join({err, EnsureCoded(st.error(), kErrPersistence, kOp, id)});
    }
    it->second = copy.Clone();
    force_verification_.erase(id);
  }
  notifyTask(copy);
  return err;
}

}  // namespace qorv::torrent

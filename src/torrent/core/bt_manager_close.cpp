// Shutdown: refuse every later command, stop every execution, save each
// running task in a state the next start-up continues from, close the
// engine and drain the notifications. Every call gives the first one's
// outcome.

#include <map>
#include <set>
#include <utility>

#include "torrent/core/detail/bt_execution.h"

namespace qorv::torrent {

namespace {
constexpr std::string_view kInterruptedAtExit = "应用退出时 BT 任务已安全暂停";
}  // namespace

Status Manager::Close() {
  std::unique_lock ops(operations_);
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    ops.unlock();
    std::unique_lock done(close_mu_);
    close_cv_.wait(done, [&] { return close_done_; });
    return detail::failStatus(close_err_);
  }
  closed_ = true;
  ctx_->Cancel();  // every runner sees its context end

  const std::map<std::string, ExecutionPtr> snapshot = executions_;
  std::set<std::string> seeding;
  std::vector<Task> stopping;
  WallTime at = now();
  for (const auto& [id, exec] : snapshot) {
    auto it = tasks_.find(id);
    if (it == tasks_.end() || detail::statusIn(it->second.Status, {kStatusDeleting, kStatusDeleteFailed})) continue;
    Task& t = it->second;
    if (t.Status == kStatusSeeding) {
      seeding.insert(id);
      FinishSeedSession(t, at);
    } else {
      t.Status = kStatusStopping;
    }
    t.UpdatedTime = at;
    stopping.push_back(t.Clone());
  }
  lock.unlock();

  std::vector<Error> failures;
  for (const auto& copy : stopping) failures.push_back(detail::errorOf(persistAndNotifyTask(copy)));
  std::map<std::string, Error> stop_result;
  for (const auto& [id, exec] : snapshot) {
    stop_result[id] = detail::errorOf(exec->runtime->Stop(nullptr));  // no limit
    failures.push_back(stop_result[id]);
  }

  std::vector<Task> finals;
  lock.lock();
  at = now();
  for (const auto& [id, exec] : snapshot) {
    auto cur = executions_.find(id);
    if (cur == executions_.end() || cur->second != exec) continue;
    executions_.erase(cur);
    auto it = tasks_.find(id);
    if (it == tasks_.end() || detail::statusIn(it->second.Status, {kStatusDeleting, kStatusDeleteFailed})) continue;
    Task& t = it->second;
    if (const Error& err = stop_result[id]) {
      t.Status = kStatusFailed;
      detail::recordFailure(t, err);
    } else if (seeding.contains(id)) {
      t.Status = kStatusSeeding;
      t.SelectedCompleted = t.SelectedSize;
      detail::clearError(t);
    } else {
      t.Status = kStatusPaused;
      t.ErrorCode = kErrInterrupted;
      t.ErrorMessage = kInterruptedAtExit;
    }
    t.ZeroCounters();
    t.UpdatedTime = at;
    finals.push_back(t.Clone());
  }
  lock.unlock();
  for (const auto& copy : finals) failures.push_back(detail::errorOf(persistExecutionTerminal(copy)));
  ops.unlock();

  awaiters_.Wait();  // each finds its execution gone
  std::shared_ptr<DownloadEngine> engine;
  {
    std::lock_guard e(engine_mu_);
    engine = std::move(engine_);
    engine_.reset();
  }
  if (engine) {
    if (auto st = engine->Close(); !st) {
      failures.push_back(EnsureCoded(st.error(), kErrEngine, "close_download_engine", ""));
    }
  }
  if (notifier_) notifier_->Close();

  Error result = Error::Join(std::move(failures));
  {
    std::lock_guard done(close_mu_);
    close_err_ = result;
    close_done_ = true;
  }
  close_cv_.notify_all();
  return detail::failStatus(result);
}

}  // namespace qorv::torrent

/*
 * Keeps in memory what the task manager would store, check or announce, so a test can steer a
 * call's outcome and read afterwards what happened. Each class guards its state with one mutex of
 * its own: setters plant errors or rules, the manager's calls consult them and record themselves,
 * and accessors hand back copies. Saves, deletes and notifications also signal a condition
 * variable that the WaitFor methods sleep on. The resolver, remover and update handlers hold a
 * bare pointer to their fake, which must outlive them.
 */
#include "torrent/support/bt_fakes.h"

#include <algorithm>
#include <utility>

#include "base/quote.h"
#include "torrent/core/paths.h"

namespace qorv::torrent::testing {

namespace {
// An unset Error tests false, so a fake with no planted error reports success.
Status fakeStatusOf(const Error& err) {
  if (err) return Fail(err);
  return Ok();
}
}  // namespace

void EventLog::Add(std::string event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
}

std::vector<std::string> EventLog::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

bool EventLog::Contains(const std::string& event) const {
  std::lock_guard lock(mu_);
  return std::find(events_.begin(), events_.end(), event) != events_.end();
}

// ---------------------------------------------------------------------------
FakeStore::FakeStore(std::vector<Task> records) : initial_(std::move(records)) {
  // With a repeated ID the last record wins here, while initial_ keeps both.
  for (const auto& t : initial_) records_[t.ID] = t.Clone();
}

Result<std::vector<Task>> FakeStore::LoadBTTasks() {
  std::lock_guard lock(mu_);
  // Counted before the error check, so LoadCalls includes failed loads.
  ++loads_;
  if (load_error_) return Fail(load_error_);
  // A seeded store answers with its seed, in the given order; later saves and deletes show only
  // through Get, All and LoadBTTask. An unseeded store lists its current records, in ID order.
  if (!initial_.empty()) return initial_;
  std::vector<Task> out;
  for (const auto& [id, t] : records_) out.push_back(t.Clone());
  return out;
}

Status FakeStore::SaveBTTask(const Task& task) {
  std::function<Error(const Task&)> rule;
  {
    std::lock_guard lock(mu_);
    // The rule is copied and run with mu_ released, so it may call the store's own methods; mu_
    // isn't recursive. A rule replaced meanwhile applies from the next save.
    rule = save_rule_;
  }
  if (rule) {
    if (Error err = rule(task)) return Fail(err);
  }
  std::lock_guard lock(mu_);
  records_[task.ID] = task.Clone();
  // Repeats stay: saving A, A, B leaves three entries, and Saves(id) is the length of this list.
  // DeleteBTTask leaves it alone.
  saved_statuses_[task.ID].push_back(task.Status);
  ++saves_;
  cv_.notify_all();
  return Ok();
}

Status FakeStore::DeleteBTTask(const std::string& id) {
  std::lock_guard lock(mu_);
  if (delete_error_) return Fail(delete_error_);
  // An unknown id erases nothing but still succeeds and counts as a delete.
  records_.erase(id);
  ++deletes_;
  cv_.notify_all();
  return Ok();
}

Result<std::optional<Task>> FakeStore::LoadBTTask(const std::string& id) { return Get(id); }

std::optional<Task> FakeStore::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second.Clone();
}

std::vector<Task> FakeStore::All() const {
  std::lock_guard lock(mu_);
  std::vector<Task> out;
  for (const auto& [id, t] : records_) out.push_back(t.Clone());
  return out;
}

int FakeStore::Saves() const {
  std::lock_guard lock(mu_);
  return saves_;
}

int FakeStore::Saves(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = saved_statuses_.find(id);
  return it == saved_statuses_.end() ? 0 : static_cast<int>(it->second.size());
}

std::vector<std::string> FakeStore::SavedStatuses(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = saved_statuses_.find(id);
  return it == saved_statuses_.end() ? std::vector<std::string>{} : it->second;
}

int FakeStore::Deletes() const {
  std::lock_guard lock(mu_);
  return deletes_;
}

int FakeStore::LoadCalls() const {
  std::lock_guard lock(mu_);
  return loads_;
}

void FakeStore::SetSaveRule(std::function<Error(const Task&)> rule) {
  std::lock_guard lock(mu_);
  save_rule_ = std::move(rule);
}

void FakeStore::SetLoadError(Error err) {
  std::lock_guard lock(mu_);
  load_error_ = std::move(err);
}

void FakeStore::SetDeleteError(Error err) {
  std::lock_guard lock(mu_);
  delete_error_ = std::move(err);
}

bool FakeStore::WaitFor(const std::function<bool(const FakeStore&)>& pred, milliseconds timeout) const {
  // pred reads the store through its locking accessors, so it runs unlocked
  // between wake-ups.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    lock.unlock();
    if (pred(*this)) return true;
    lock.lock();
    // The deadline is fixed before the loop, so wake-ups don't extend it: after one at 3 s of a 5
    // s limit, 2 s remain. The check after a timeout decides the result, so a change signalled
    // between the unlocked check and this wait still counts.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      return pred(*this);
    }
  }
}

// ---------------------------------------------------------------------------
Result<int64_t> FakeStorageServices::PlanMaterializationBytes(std::string_view /*metainfo*/,
                                                              const std::vector<File>& files) const {
  std::lock_guard lock(mu_);
  if (plan_error_) return Fail(plan_error_);
  int64_t sum = 0;
  for (const auto& f : files) {
    // Sizes 100, 50 (skipped), 14 (padding) and 30 give 130.
    if (!f.Padding && f.Priority != kPrioritySkip) sum += f.Size;
  }
  return sum;
}

Status FakeStorageServices::Preflight(std::string_view save_root, int64_t bytes) const {
  std::lock_guard lock(mu_);
  // Recorded before the planted error is returned, so Preflights shows refused calls too.
  preflights_.push_back(Call{std::string(save_root), bytes});
  return fakeStatusOf(preflight_error_);
}

std::string FakeStorageServices::ResumePath(const Task& task) const {
  if (TrimSpace(task.MetainfoRef).empty()) return "";
  return CleanPath(task.MetainfoRef) + ".resume";
}

void FakeStorageServices::SetPlanError(Error err) {
  std::lock_guard lock(mu_);
  plan_error_ = std::move(err);
}

void FakeStorageServices::SetPreflightError(Error err) {
  std::lock_guard lock(mu_);
  preflight_error_ = std::move(err);
}

std::vector<FakeStorageServices::Call> FakeStorageServices::Preflights() const {
  std::lock_guard lock(mu_);
  return preflights_;
}

// ---------------------------------------------------------------------------
void FakePreviews::Put(const std::string& token, PreviewSource source) {
  std::lock_guard lock(mu_);
  // Replaces an earlier source under the token; a caller that already resolved it keeps the old
  // one alive through its shared pointer.
  sources_[token] = std::make_shared<const PreviewSource>(std::move(source));
}

void FakePreviews::SetResolveError(Error err) {
  std::lock_guard lock(mu_);
  resolve_error_ = std::move(err);
}

PreviewResolver FakePreviews::Resolver() {
  return [this](const std::string& token) -> Result<std::shared_ptr<const PreviewSource>> {
    std::lock_guard lock(mu_);
    if (resolve_error_) return Fail(resolve_error_);
    auto it = sources_.find(token);
    // An unknown token is a success holding a null pointer, so callers must test both the result
    // and the pointer.
    if (it == sources_.end()) return std::shared_ptr<const PreviewSource>();
    return it->second;
  };
}

PreviewRemover FakePreviews::Remover() {
  // Only notes the token: the source stays in sources_ and can still be resolved.
  return [this](const std::string& token) {
    std::lock_guard lock(mu_);
    removed_.push_back(token);
  };
}

std::vector<std::string> FakePreviews::Removed() const {
  std::lock_guard lock(mu_);
  return removed_;
}

// ---------------------------------------------------------------------------
TaskUpdateHandler UpdateRecorder::TaskHandler() {
  return [this](const Task& t) {
    std::lock_guard lock(mu_);
    history_[t.ID].push_back(t.Clone());
    ++task_updates_;
    cv_.notify_all();
  };
}

TasksUpdateHandler UpdateRecorder::ListHandler() {
  return [this](const std::vector<Task>&) {
    std::lock_guard lock(mu_);
    ++list_updates_;
    cv_.notify_all();
  };
}

std::optional<Task> UpdateRecorder::Last(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = history_.find(id);
  if (it == history_.end() || it->second.empty()) return std::nullopt;
  return it->second.back().Clone();
}

std::vector<Task> UpdateRecorder::History(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = history_.find(id);
  return it == history_.end() ? std::vector<Task>{} : it->second;
}

std::vector<std::string> UpdateRecorder::Statuses(const std::string& id) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  auto it = history_.find(id);
  if (it == history_.end()) return out;
  for (const auto& t : it->second) {
    // Only neighbours collapse: A, A, B, A gives A, B, A.
    if (out.empty() || out.back() != t.Status) out.push_back(t.Status);
  }
  return out;
}

int UpdateRecorder::TaskUpdates() const {
  std::lock_guard lock(mu_);
  return task_updates_;
}

int UpdateRecorder::ListUpdates() const {
  std::lock_guard lock(mu_);
  return list_updates_;
}

bool UpdateRecorder::WaitFor(const std::string& id, const std::function<bool(const Task&)>& pred,
                             milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // pred runs with mu_ held, unlike in FakeStore::WaitFor, so it must not call the recorder. It
  // sees just the newest version at each wake-up, so one quickly followed by another can be missed
  // here; History still holds it.
  return cv_.wait_for(lock, timeout, [&] {
    auto it = history_.find(id);
    return it != history_.end() && !it->second.empty() && pred(it->second.back());
  });
}

bool UpdateRecorder::WaitForStatus(const std::string& id, const std::string& status, milliseconds timeout) const {
  return WaitFor(id, [&](const Task& t) { return t.Status == status; }, timeout);
}

}  // namespace qorv::torrent::testing

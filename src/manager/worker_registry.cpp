/*
 * Keeps one record per task id for its current worker: generation, cancel function, done signal
 * and downloader. Register issues a ticket, and Release and WhileCurrent compare its generation
 * with the record's, so a replaced worker cannot remove its successor's record. Unfinished signals
 * of replaced workers move to stale_dones_, which shutdown can still wait on through AllDones. mu_
 * guards both containers, and callbacks passed to Release, CancelWhile and WhileCurrent run while
 * it is held.
 */
#include "manager/worker_registry.h"

#include <algorithm>
#include <mutex>

#include "downloader/downloader.h"

namespace qorv::manager {

using downloader::TaskPtr;

// Replacing a worker does not cancel it. If an id holds generation 5 and is registered again as 6,
// the record now belongs to 6, and a later Release with ticket 5 leaves it alone.
WorkerTicket WorkerRegistry::Register(const std::string& id, std::function<void()> cancel,
                                      DownloaderPtr downloader) {
  std::unique_lock lock(mu_);
  WorkerTicket ticket{++last_generation_, std::make_shared<DoneSignal>()};
  // A worker being replaced may still be winding down after its stop
  // timed out; keep waiting for it at shutdown.
  std::erase_if(stale_dones_, [](const DoneSignalPtr& d) { return d->Closed(); });
  // Only a signal still open is worth keeping; closed ones were just pruned, which keeps the list
  // from growing with each replacement.
  if (auto it = records_.find(id); it != records_.end() && !it->second.done->Closed()) {
    stale_dones_.push_back(it->second.done);
  }
  records_[id] = Record{ticket.generation, std::move(cancel), ticket.done, std::move(downloader)};
  return ticket;
}

void WorkerRegistry::Run(std::string name, std::function<void()> body, PanicHandler on_panic) {
  threads_.Go(std::move(name), std::move(body), std::move(on_panic));
}

// `owned` is called in both cases, with false when the record is gone or belongs to a newer
// worker. It runs under the exclusive lock, so the answer still holds while it acts, and it must
// not call registry methods that take mu_.
void WorkerRegistry::Release(const std::string& id, const WorkerTicket& ticket,
                             const std::function<void(bool owner)>& owned) {
  std::unique_lock lock(mu_);
  auto it = records_.find(id);
  const bool owner = it != records_.end() && it->second.generation == ticket.generation;
  if (owner) records_.erase(it);
  owned(owner);
}

// No worker can register or release while `body` runs, so what it decides and what it cancels
// agree. The cancel function it gets relies on this lock and must not be used after `body`
// returns. Neither `body` nor a worker's own cancel may call back into a method that locks mu_.
void WorkerRegistry::CancelWhile(const std::function<void(const CancelFn& cancel)>& body) {
  std::unique_lock lock(mu_);
  const CancelFn cancel = [this](const std::string& id) {
    auto it = records_.find(id);
    if (it == records_.end()) return false;
    if (it->second.cancel) it->second.cancel();
    // True means a record was found, even if it had no cancel function to call.
    return true;
  };
  body(cancel);
}

// The shared lock is held through `fn`, so the worker stays current until it returns. False means
// either a stale generation or that `fn` itself gave false.
bool WorkerRegistry::WhileCurrent(const std::string& id, uint64_t generation,
                                  const std::function<bool()>& fn) const {
  std::shared_lock lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end() || it->second.generation != generation) return false;
  return fn();
}

bool WorkerRegistry::Has(const std::string& id) const {
  std::shared_lock lock(mu_);
  return records_.contains(id);
}

size_t WorkerRegistry::Count() const {
  std::shared_lock lock(mu_);
  return records_.size();
}

DoneSignalPtr WorkerRegistry::Done(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : it->second.done;
}

// A worker that has closed its signal but not yet released its record is not running, though Has
// still finds it.
bool WorkerRegistry::Running(const std::string& id) const {
  DoneSignalPtr done = Done(id);
  return done && !done->Closed();
}

DownloaderPtr WorkerRegistry::Downloader(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : it->second.downloader;
}

TaskPtr WorkerRegistry::Snapshot(const TaskPtr& task) const {
  if (!task) return nullptr;
  std::shared_lock lock(mu_);
  // A task with a registered downloader is copied through that downloader; others use the plain
  // copy.
  if (auto it = records_.find(task->ID); it != records_.end() && it->second.downloader) {
    return it->second.downloader->SnapshotTask(task);
  }
  return downloader::SnapshotTask(task);
}

// One lock covers the whole list, so all copies see the same set of workers. Null tasks and failed
// copies are left out, so positions need not match those of `tasks`.
std::vector<TaskPtr> WorkerRegistry::Snapshots(const std::vector<TaskPtr>& tasks) const {
  std::vector<TaskPtr> out;
  out.reserve(tasks.size());
  std::shared_lock lock(mu_);
  for (const auto& task : tasks) {
    if (!task) continue;
    TaskPtr snap;
    if (auto it = records_.find(task->ID); it != records_.end() && it->second.downloader) {
      snap = it->second.downloader->SnapshotTask(task);
    } else {
      snap = downloader::SnapshotTask(task);
    }
    if (snap) out.push_back(std::move(snap));
  }
  return out;
}

// Gives copies, so the caller can run them after the lock is released.
std::vector<std::function<void()>> WorkerRegistry::Cancels() const {
  std::shared_lock lock(mu_);
  std::vector<std::function<void()>> out;
  for (const auto& [id, r] : records_) {
    if (r.cancel) out.push_back(r.cancel);
  }
  return out;
}

std::vector<std::string> WorkerRegistry::IDs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(records_.size());
  for (const auto& [id, r] : records_) out.push_back(id);
  return out;
}

std::vector<DownloaderPtr> WorkerRegistry::Downloaders() const {
  std::shared_lock lock(mu_);
  std::vector<DownloaderPtr> out;
  for (const auto& [id, r] : records_) {
    if (r.downloader) out.push_back(r.downloader);
  }
  return out;
}

// Signals may already be closed, since stale ones are pruned only by Register.
std::vector<DoneSignalPtr> WorkerRegistry::AllDones() const {
  std::shared_lock lock(mu_);
  std::vector<DoneSignalPtr> out;
  for (const auto& [id, r] : records_) out.push_back(r.done);
  out.insert(out.end(), stale_dones_.begin(), stale_dones_.end());
  return out;
}

// Counts replaced workers that have not finished; current ones are not included.
size_t WorkerRegistry::StaleRunning() const {
  std::shared_lock lock(mu_);
  return static_cast<size_t>(
      std::count_if(stale_dones_.begin(), stale_dones_.end(), [](const DoneSignalPtr& d) { return !d->Closed(); }));
}

// Relaxed order is enough because the value stands alone and publishes no other data.
void WorkerRegistry::SetStopTimeout(Duration d) { stop_timeout_.store(d.count(), std::memory_order_relaxed); }

Duration WorkerRegistry::StopTimeout() const {
  const Duration d{stop_timeout_.load(std::memory_order_relaxed)};
  // Zero or a negative duration is stored as given and read back as the default.
  return d > Duration::zero() ? d : Duration(kDefaultStopTimeout);
}

}  // namespace qorv::manager

#include "manager/record_committer.h"

#include "manager/panic_safe.h"

namespace qorv::manager {

RecordCommitter::RecordCommitter(CommitFn commit, std::chrono::milliseconds delay, FailureFn on_failure)
    : commit_(std::move(commit)), delay_(delay), on_failure_(std::move(on_failure)) {
  thread_ = std::thread([this] { loop(); });
}

RecordCommitter::~RecordCommitter() { Stop(); }

void RecordCommitter::Offer(const std::string& id, Source source) {
  Source replaced;  // may own a downloader: released after the lock
  std::lock_guard lock(mu_);
  if (stop_) return;
  keepLocked(id, std::move(source), replaced);
  cv_.notify_all();
}

Status RecordCommitter::Commit(std::vector<std::pair<std::string, Source>> sources) {
  std::vector<Source> replaced(sources.size());
  std::unique_lock lock(mu_);
  if (stop_) return Ok();
  for (size_t i = 0; i < sources.size(); ++i) keepLocked(sources[i].first, std::move(sources[i].second), replaced[i]);
  // Nothing given nor pending: a barrier, answered by an empty batch.
  if (!next_) next_ = std::make_shared<Outcome>();
  std::shared_ptr<Outcome> outcome = next_;
  waited_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return outcome->done; });
  return outcome->status;
}

void RecordCommitter::keepLocked(const std::string& id, Source source, Source& replaced) {
  if (pending_.empty()) first_at_ = std::chrono::steady_clock::now();
  Source& slot = pending_[id];
  replaced = std::move(slot);
  slot = std::move(source);
  if (!next_) next_ = std::make_shared<Outcome>();
}

void RecordCommitter::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || waited_ || !pending_.empty(); });
    // Offers wait out the delay so that later ones join them; a waiting
    // caller (or a stop) ends the wait at once.
    cv_.wait_until(lock, first_at_ + delay_, [this] { return stop_ || waited_; });
    std::map<std::string, Source> taken = std::move(pending_);
    pending_.clear();
    std::shared_ptr<Outcome> outcome = std::move(next_);
    next_.reset();
    const bool waited = waited_;
    waited_ = false;
    if (stop_) {
      // Stop drops the batch: whoever stops has its own final write.
      if (outcome) outcome->done = true;
      cv_.notify_all();
      return;
    }
    lock.unlock();
    std::vector<Source> batch;
    batch.reserve(taken.size());
    for (auto& [id, source] : taken) batch.push_back(std::move(source));
    Status st = Ok();
    withRecover(kSaveTaskName, [&](const Error& err) { st = Fail(err); }, [&] { st = commit_(batch); });
    if (!st && !waited && on_failure_) on_failure_(st.error());
    // The sources may own downloaders: released here, not under mu_.
    batch.clear();
    taken.clear();
    lock.lock();
    ++written_;
    if (outcome) {
      outcome->status = std::move(st);
      outcome->done = true;
    }
    cv_.notify_all();
  }
}

void RecordCommitter::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  std::map<std::string, Source> dropped;
  std::lock_guard lock(mu_);
  // Whatever arrived between the thread's end and here (nothing can after).
  dropped.swap(pending_);
  if (next_) {
    next_->done = true;
    next_.reset();
  }
  cv_.notify_all();
}

uint64_t RecordCommitter::BatchesWritten() const {
  std::lock_guard lock(mu_);
  return written_;
}

size_t RecordCommitter::PendingRecords() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

}  // namespace qorv::manager


#include "manager/record_committer.h"

#include "manager/panic_safe.h"

namespace qorv::manager {

RecordCommitter::RecordCommitter(CommitFn commit, std::chrono::milliseconds delay, FailureFn on_failure,
                                 std::chrono::milliseconds retry_delay)
    : commit_(std::move(commit)), delay_(delay), on_failure_(std::move(on_failure)), retry_delay_(retry_delay) {
  thread_ = std::thread([this] { loop(); });
}

RecordCommitter::~RecordCommitter() { Stop(); }

void RecordCommitter::Offer(const std::string& id, Source source) {
  Source replaced;  // may own a downloader: released after the lock
  std::lock_guard lock(mu_);
  if (stop_) return;
  const bool first = pending_.empty();
  keepLocked(id, std::move(source), replaced);
  // Only the first offer of a batch starts the thread's wait; the later
  // ones (many a second from each chunk worker) just replace.
  if (first && !writing_) loop_cv_.notify_one();
}

Status RecordCommitter::Commit(std::vector<std::pair<std::string, Source>> sources) {
  std::vector<Source> replaced(sources.size());
  std::unique_lock lock(mu_);
  if (stop_) return Ok();
  for (size_t i = 0; i < sources.size(); ++i) keepLocked(sources[i].first, std::move(sources[i].second), replaced[i]);
  // Nothing given nor pending: a barrier, answered by an empty batch.
  if (!next_) next_ = std::make_shared<Outcome>();
  std::shared_ptr<Outcome> outcome = next_;
  while (!outcome->done) {
    if (stop_) return Ok();
    // Our records are still pending (a batch written meanwhile would have
    // taken them and its outcome): write them with whatever joined them.
    if (!writing_) {
      writePendingLocked(lock, true);
      continue;
    }
    ++waiters_;
    done_cv_.wait(lock);
    --waiters_;
  }
  return outcome->status;
}

void RecordCommitter::keepLocked(const std::string& id, Source source, Source& replaced) {
  if (pending_.empty()) first_at_ = std::chrono::steady_clock::now();
  Source& slot = pending_[id];
  replaced = std::move(slot);
  slot = std::move(source);
  if (!next_) next_ = std::make_shared<Outcome>();
}

void RecordCommitter::writePendingLocked(std::unique_lock<std::mutex>& lock, bool waited) {
  std::map<std::string, Source> taken = std::move(pending_);
  pending_.clear();
  std::shared_ptr<Outcome> outcome = std::move(next_);
  next_.reset();
  writing_ = true;
  lock.unlock();
  std::vector<Source> batch;
  batch.reserve(taken.size());
  for (auto& [id, source] : taken) batch.push_back(source);
  Status st = Ok();
  if (Status panic = RunSafe(kSaveTaskName, [&] { st = commit_(batch); }); !panic) st = Fail(panic.error());
  // The sources may own downloaders: released here, not under mu_.
  batch.clear();
  bool report = false;
  const Error failure = st ? Error() : st.error();
  std::vector<Source> superseded;
  lock.lock();
  if (st) {
    failure_reported_ = false;
    retrying_ = false;
  } else {
    // Kept for the retry, unless a newer record of the same task came in
    // meanwhile; that one is what is stored next.
    for (auto& [id, source] : taken) {
      auto [slot, inserted] = pending_.try_emplace(id, std::move(source));
      if (!inserted) superseded.push_back(std::move(source));
    }
    if (!pending_.empty() && !next_) next_ = std::make_shared<Outcome>();
    retrying_ = true;
    retry_at_ = std::chrono::steady_clock::now() + retry_delay_;
    report = !waited && !failure_reported_ && on_failure_ != nullptr;
    if (report) failure_reported_ = true;
  }
  writing_ = false;
  ++written_;
  if (outcome) {
    outcome->status = std::move(st);
    outcome->done = true;
  }
  // A lone committing caller wrote its own batch: no one to wake.
  if (waiters_ > 0) done_cv_.notify_all();
  if (!pending_.empty()) loop_cv_.notify_one();
  if (report || !superseded.empty() || !taken.empty()) {
    lock.unlock();
    superseded.clear();
    taken.clear();
    if (report) on_failure_(failure);
    lock.lock();
  }
}

void RecordCommitter::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    loop_cv_.wait(lock, [this] { return stop_ || (!pending_.empty() && !writing_); });
    if (stop_) return;
    // Offers wait out the delay so that later ones join them; a committing
    // caller writes them meanwhile, or a stop ends the wait.
    // After a failure the retry is due, not the offers' delay.
    const auto due = [this] { return retrying_ ? retry_at_ : first_at_ + delay_; };
    loop_cv_.wait_until(lock, due(), [this] { return stop_ || pending_.empty(); });
    if (stop_) return;
    if (pending_.empty() || writing_) continue;
    if (std::chrono::steady_clock::now() < due()) continue;
    writePendingLocked(lock, false);
  }
}

std::vector<std::string> RecordCommitter::Stop() {
  std::map<std::string, Source> dropped;
  {
    std::unique_lock lock(mu_);
    stop_ = true;
    loop_cv_.notify_all();
    done_cv_.notify_all();
    // A caller's batch in flight ends first: after Stop nothing writes.
    ++waiters_;
    done_cv_.wait(lock, [this] { return !writing_; });
    --waiters_;
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  // Whatever arrived before the stop (nothing can after). Its sources are
  // released once mu_ is: they may own downloaders.
  dropped.swap(pending_);
  if (next_) {
    next_->done = true;
    next_.reset();
  }
  done_cv_.notify_all();
  std::vector<std::string> ids;
  ids.reserve(dropped.size());
  for (const auto& [id, source] : dropped) ids.push_back(id);
  return ids;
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


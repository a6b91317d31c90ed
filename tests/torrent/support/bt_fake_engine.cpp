// The fake engine side: torrents, files and storage owners.

#include <algorithm>
#include <utility>

#include "torrent/support/bt_fakes.h"

namespace qorv::torrent::testing {

namespace {
// An empty Error counts as success, so a fake whose error was never set returns Ok.
Status statusOf(const Error& err) {
  if (err) return Fail(err);
  return Ok();
}
}  // namespace

Status FakeStorageOwner::Close() {
  closes_.fetch_add(1);
  if (log_) log_->Add("close_storage");
  return statusOf(close_error_);
}

FakeTorrent::FakeTorrent(std::vector<int64_t> lengths, std::shared_ptr<EventLog> log)
    : log_(log ? std::move(log) : std::make_shared<EventLog>()) {
  for (int64_t len : lengths) files_.push_back(std::make_unique<FakeFile>(len));
}

std::vector<EngineFile*> FakeTorrent::Files() {
  std::vector<EngineFile*> out;
  for (auto& f : files_) out.push_back(f.get());
  return out;
}

// The hook is copied under the lock and called outside it, so it can use the setters, which lock
// the mutex themselves. The stats are read afterwards: a hook that calls SetStats changes the
// result of this very call.
EngineStats FakeTorrent::Stats() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = stats_hook_;
  }
  if (hook) hook();
  std::lock_guard lock(mu_);
  return stats_;
}

// The piece count and final error are taken once at the start, so a later SetVerify has no effect
// on a running check. With 3 pieces, progress hears 0/3, then after any hold 1/3, 2/3 and 3/3. A
// failing progress call or a cancelled context ends it early; the configured error is returned
// only after the last piece.
Status FakeTorrent::VerifyDataContext(const ContextPtr& ctx, const VerifyProgressFunc& progress) {
  log_->Add("verify");
  int64_t pieces = 0;
  Error result;
  {
    std::lock_guard lock(mu_);
    pieces = verify_pieces_;
    result = verify_error_;
    verifying_ = true;
    cv_.notify_all();
  }
  auto done = [&](Status st) {
    std::lock_guard lock(mu_);
    verifying_ = false;
    cv_.notify_all();
    return st;
  };
  if (progress) {
    if (auto st = progress(0, pieces); !st) return done(st);
  }
  {
    // Held verifications wait here, as a long check would.
    Context::Registration wake = ctx->OnCancel([this] {
      // Taking the mutex keeps the wake from being lost: without it the notify could fall between
      // the waiter's test of ctx->Done() and its sleep.
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    // Declared after the registration, so the lock is released first at the end of the block, and
    // a cancel callback running then can still take mu_.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !hold_verify_ || ctx->Done(); });
  }
  if (ctx->Done()) return done(Fail(ctx->Err()));
  for (int64_t i = 1; i <= pieces; ++i) {
    if (ctx->Done()) return done(Fail(ctx->Err()));
    if (progress) {
      if (auto st = progress(i, pieces); !st) return done(st);
    }
  }
  return done(statusOf(result));
}

// The call is recorded even when the configured error is returned, so PolicyCalls counts failed
// attempts too.
Status FakeTorrent::ApplyDownloadPolicy(const std::vector<FilePriority>& priorities, bool sequential) {
  std::lock_guard lock(mu_);
  ++policy_calls_;
  last_priorities_ = priorities;
  last_sequential_ = sequential;
  cv_.notify_all();
  return statusOf(policy_error_);
}

EngineDetails FakeTorrent::Details(int piece_offset, int piece_limit) {
  std::lock_guard lock(mu_);
  EngineDetails d = details_;
  // A zero limit in the set details means they name no window of their own, so the caller's
  // request is echoed. A nonzero limit keeps the set window.
  if (d.PieceLimit == 0) {
    d.PieceOffset = piece_offset;
    d.PieceLimit = piece_limit;
  }
  return d;
}

// drop_begun_ is set before the wait, so WaitDropBegun can see a drop that is being held. dropped_
// follows when the hold is released or its limit runs out.
void FakeTorrent::Drop() {
  log_->Add("drop");
  std::unique_lock lock(mu_);
  drop_begun_ = true;
  cv_.notify_all();
  // The largest duration means no limit; it needs a plain wait, as adding it to the current time
  // in wait_for would overflow.
  if (hold_drop_limit_ == milliseconds::max()) {
    cv_.wait(lock, [&] { return !hold_drop_; });
  } else {
    cv_.wait_for(lock, hold_drop_limit_, [&] { return !hold_drop_; });
  }
  dropped_ = true;
  cv_.notify_all();
}

void FakeTorrent::StopDataTransfer() { log_->Add("stop_transfer"); }

Error FakeTorrent::DropError() {
  std::lock_guard lock(mu_);
  return drop_error_;
}

bool FakeTorrent::InitialVerificationRequired() {
  std::lock_guard lock(mu_);
  // An unset value falls back to the base class's answer.
  return initial_verification_required_.value_or(EngineTorrent::InitialVerificationRequired());
}

std::shared_ptr<StorageFailureSource> FakeTorrent::StorageFailures() {
  std::lock_guard lock(mu_);
  return failures_;
}

void FakeTorrent::SetTrackerSeeding(bool seeding) {
  if (!seeding) return;
  log_->Add("seeding");
  std::lock_guard lock(mu_);
  ++seeding_calls_;
}

void FakeTorrent::SetStats(EngineStats stats) {
  std::lock_guard lock(mu_);
  stats_ = stats;
}

void FakeTorrent::SetStatsHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  stats_hook_ = std::move(hook);
}

void FakeTorrent::SetFileProgress(size_t index, int64_t completed, int64_t verified) {
  files_.at(index)->Set(completed, verified);
}

void FakeTorrent::CompleteAll() {
  for (auto& f : files_) f->Set(f->Length(), f->Length());
}

// Destroys the files cut off, so pointers to them from an earlier Files() call must not be used
// again. A larger n changes nothing.
void FakeTorrent::TruncateFiles(size_t n) {
  if (files_.size() > n) files_.resize(n);
}

void FakeTorrent::SetVerify(int64_t pieces, Error error) {
  std::lock_guard lock(mu_);
  verify_pieces_ = pieces;
  verify_error_ = std::move(error);
}

void FakeTorrent::HoldVerify() {
  std::lock_guard lock(mu_);
  hold_verify_ = true;
}

void FakeTorrent::ReleaseVerify() {
  std::lock_guard lock(mu_);
  hold_verify_ = false;
  cv_.notify_all();
}

void FakeTorrent::HoldDrop(milliseconds at_most) {
  std::lock_guard lock(mu_);
  hold_drop_ = true;
  hold_drop_limit_ = at_most;
}

bool FakeTorrent::WaitDropBegun(milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return drop_begun_; });
}

void FakeTorrent::ReleaseDrop() {
  std::lock_guard lock(mu_);
  hold_drop_ = false;
  cv_.notify_all();
}

void FakeTorrent::SetDropError(Error err) {
  std::lock_guard lock(mu_);
  drop_error_ = std::move(err);
}

void FakeTorrent::SetPolicyError(Error err) {
  std::lock_guard lock(mu_);
  policy_error_ = std::move(err);
}

void FakeTorrent::SetInitialVerificationRequired(std::optional<bool> required) {
  std::lock_guard lock(mu_);
  initial_verification_required_ = required;
}

void FakeTorrent::SetDetails(EngineDetails details) {
  std::lock_guard lock(mu_);
  details_ = std::move(details);
}

std::shared_ptr<StorageFailureQueue> FakeTorrent::EnableStorageFailures() {
  std::lock_guard lock(mu_);
  if (!failures_) failures_ = std::make_shared<StorageFailureQueue>();
  return failures_;
}

int FakeTorrent::PolicyCalls() const {
  std::lock_guard lock(mu_);
  return policy_calls_;
}

std::vector<FilePriority> FakeTorrent::LastPriorities() const {
  std::lock_guard lock(mu_);
  return last_priorities_;
}

bool FakeTorrent::LastSequential() const {
  std::lock_guard lock(mu_);
  return last_sequential_;
}

bool FakeTorrent::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

int FakeTorrent::SeedingCalls() const {
  std::lock_guard lock(mu_);
  return seeding_calls_;
}

bool FakeTorrent::Verifying() const {
  std::lock_guard lock(mu_);
  return verifying_;
}

// The condition runs with the mutex released, so it can call accessors such as PolicyCalls(),
// which take it. It is tested again after each wake and once more at the deadline, which is fixed
// at the start, so wakes do not stretch the wait.
bool FakeTorrent::WaitFor(const std::function<bool()>& pred, milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    lock.unlock();
    if (pred()) return true;
    lock.lock();
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      return pred();
    }
  }
}

// ---------------------------------------------------------------------------
EngineAddResult FakeEngine::AddTask(const Task& task, std::string_view /*metainfo*/) {
  std::unique_lock lock(mu_);
  // Recorded before the outcome is chosen, so AddCalls and WaitAdded count failed adds too. The
  // clone keeps the task as it was at this call.
  added_.push_back(task.Clone());
  std::vector<int64_t> lengths;
  for (const auto& f : task.Files) lengths.push_back(f.Size);
  auto log = std::make_shared<EventLog>();
  auto torrent = std::make_shared<FakeTorrent>(lengths, log);
  auto storage = std::make_shared<FakeStorageOwner>(log, storage_close_error_);
  auto setup = setup_;
  EngineAddResult out;
  // A set error drops both objects unless its flags keep them, and the SetAddNothing flags are
  // then ignored. Without an error, no torrent also means no storage.
  if (add_error_) {
    out.error = add_error_;
    if (!error_with_torrent_) torrent.reset();
    if (!error_with_storage_) storage.reset();
  } else {
    if (no_torrent_) torrent.reset();
    if (no_torrent_ || no_storage_) storage.reset();
  }
  // A repeated add appends its torrent, so older ones stay reachable by number, while a new
  // storage replaces the task's previous one.
  if (torrent) torrents_[task.ID].push_back(torrent);
  if (storage) storages_[task.ID] = storage;
  lock.unlock();
  // Runs with the mutex released, so the setup can call the engine's accessors; Torrent(id)
  // already finds the new torrent.
  if (torrent && setup) setup(*torrent, task);
  out.torrent = torrent;
  if (storage) {
    // The manager owns its storage owner; the fake keeps a view of it.
    struct Forward : StorageOwner {
      std::shared_ptr<FakeStorageOwner> inner;
      Status Close() override { return inner->Close(); }
    };
    auto fwd = std::make_unique<Forward>();
    fwd->inner = storage;
    out.storage = std::move(fwd);
  }
  lock.lock();
  cv_.notify_all();
  return out;
}

Status FakeEngine::Close() {
  std::lock_guard lock(mu_);
  ++closes_;
  return statusOf(close_error_);
}

Status FakeEngine::UpdateRateLimits(int64_t download, int64_t upload) {
  std::lock_guard lock(mu_);
  // When unsupported, the base class answers and the limits are not recorded.
  if (!rate_limits_supported_) return DownloadEngine::UpdateRateLimits(download, upload);
  rate_limits_.emplace_back(download, upload);
  return Ok();
}

void FakeEngine::SetTorrentSetup(std::function<void(FakeTorrent&, const Task&)> setup) {
  std::lock_guard lock(mu_);
  setup_ = std::move(setup);
}

void FakeEngine::SetAddError(Error err, bool with_torrent, bool with_storage) {
  // An empty error switches the failure off again. The flags let an add fail and still hand back a
  // torrent or a storage.
  std::lock_guard lock(mu_);
  add_error_ = std::move(err);
  error_with_torrent_ = with_torrent;
  error_with_storage_ = with_storage;
}

void FakeEngine::SetAddNothing(bool no_torrent, bool no_storage) {
  std::lock_guard lock(mu_);
  no_torrent_ = no_torrent;
  no_storage_ = no_storage;
}

void FakeEngine::SetCloseError(Error err) {
  std::lock_guard lock(mu_);
  close_error_ = std::move(err);
}

void FakeEngine::SetStorageCloseError(Error err) {
  std::lock_guard lock(mu_);
  // Passed on when a task is added, so it must be set before that add.
  storage_close_error_ = std::move(err);
}

void FakeEngine::SetRateLimitsSupported(bool supported) {
  std::lock_guard lock(mu_);
  rate_limits_supported_ = supported;
}

int FakeEngine::AddCalls() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(added_.size());
}

bool FakeEngine::WaitAdded(int n, milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return static_cast<int>(added_.size()) >= n; });
}

std::vector<Task> FakeEngine::Added() const {
  std::lock_guard lock(mu_);
  return added_;
}

std::shared_ptr<FakeTorrent> FakeEngine::Torrent(const std::string& task_id) const {
  std::lock_guard lock(mu_);
  auto it = torrents_.find(task_id);
  // The latest torrent of the task, or null when no add for it has produced one.
  return it == torrents_.end() || it->second.empty() ? nullptr : it->second.back();
}

std::shared_ptr<FakeStorageOwner> FakeEngine::Storage(const std::string& task_id) const {
  std::lock_guard lock(mu_);
  auto it = storages_.find(task_id);
  return it == storages_.end() ? nullptr : it->second;
}

std::shared_ptr<FakeTorrent> FakeEngine::WaitTorrent(const std::string& task_id, int n, milliseconds timeout) const {
  std::unique_lock lock(mu_);
  auto ready = [&] {
    auto it = torrents_.find(task_id);
    return it != torrents_.end() && static_cast<int>(it->second.size()) >= n;
  };
  if (!cv_.wait_for(lock, timeout, ready)) return nullptr;
  // n counts from 1: n = 2 waits for the task's second torrent and returns element 1. Adds that
  // made no torrent do not count here.
  return torrents_.at(task_id).at(static_cast<size_t>(n - 1));
}

int FakeEngine::Closes() const {
  std::lock_guard lock(mu_);
  return closes_;
}

std::vector<std::pair<int64_t, int64_t>> FakeEngine::RateLimits() const {
  std::lock_guard lock(mu_);
  return rate_limits_;
}

}  // namespace qorv::torrent::testing

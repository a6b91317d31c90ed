// TaskDiskIO: construction, binding torrents to slots, the check, stop and
// release, the write queue, settings and shutdown.

#include "torrent/engine/task_disk_io.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/performance_counters.hpp>

#include "base/logger.h"
#include "torrent/core/error.h"
#include "torrent/engine/detail/once_handler.h"
#include "torrent/engine/task_disk_error.h"

namespace qorv::torrent {

namespace {

// Clamps rather than rejects: aio_threads of 0 gives 2 workers and 32 gives 8. The constructor and
// settings_updated both come through here, so the limits also hold after a change.
int ioThreads(const lt::settings_interface& s) {
  return std::clamp(s.get_int(lt::settings_pack::aio_threads), TaskDiskIO::kMinIOThreads, TaskDiskIO::kMaxIOThreads);
}

// The same clamping for hashing: 0 still leaves one worker, without which no queued hash job could
// run.
int hashThreads(const lt::settings_interface& s) {
  return std::clamp(s.get_int(lt::settings_pack::hashing_threads), TaskDiskIO::kMinHashThreads,
                    TaskDiskIO::kMaxHashThreads);
}

}  // namespace

lt::disk_io_constructor_type TaskDiskIOConstructor(TaskDiskIOOptions options) {
  return [options = std::move(options)](lt::io_context& ioc, const lt::settings_interface& settings,
                                        lt::counters& counters) -> std::unique_ptr<lt::disk_interface> {
    // The lambda keeps its own options and passes on a copy, so calling it again builds another
    // back-end that shares the same registry.
    return std::make_unique<TaskDiskIO>(ioc, settings, counters, options);
  };
}

// A missing metadata_only is replaced by a default storage here, so bind can pass it on unchecked;
// a null registry stays null and bind handles that.
TaskDiskIO::TaskDiskIO(lt::io_context& ioc, const lt::settings_interface& settings, lt::counters& counters,
                       TaskDiskIOOptions options)
    : ioc_(ioc),
      settings_(settings),
      counters_(counters),
      options_{options.registry,
               options.metadata_only ? options.metadata_only : std::make_shared<MetadataOnlyStorage>(),
               options.max_unverified_bytes},
      pools_(std::make_shared<detail::DiskPools>(ioc, ioThreads(settings), hashThreads(settings))),
      stall_timer_(ioc) {
  max_queued_write_bytes_ = settings_.get_int(lt::settings_pack::max_queued_disk_bytes);
}

// The flag is cleared first because a pending timer handler may outlive this object and must see
// it before touching any member. Workers capture a raw `this`, so they have to be joined before
// the members are destroyed.
TaskDiskIO::~TaskDiskIO() {
  *alive_ = false;
  abort(/*wait=*/true);
  // Storages libtorrent never removed (a session torn down abruptly) are
  // detached now, so their owners stop waiting.
  for (auto& slot : slots_) {
    if (slot) slot->Detach();
  }
}

// Null covers both an index out of range and a slot already removed. The returned shared_ptr keeps
// the slot alive for jobs that captured it, even after remove_torrent empties the entry.
std::shared_ptr<TaskDiskIO::Slot> TaskDiskIO::slotAt(lt::storage_index_t index) const {
  if (index < lt::storage_index_t(0) || index >= slots_.end_index()) return nullptr;
  return slots_[index];
}

// Picks the slot in a fixed order: no registration gives metadata-only, a lost claim or a layout
// mismatch gives a refused slot, and only what passes both becomes a task slot. Refusals are not
// reported here; they surface as a fatal error when async_check_files runs.
std::shared_ptr<TaskDiskIO::Slot> TaskDiskIO::bind(const lt::storage_params& params) {
  const detail::OpenedLayout opened{params.files.num_files(), params.files.num_pieces(),
                                    params.files.piece_length(), params.files.total_size()};
  std::shared_ptr<StorageRegistration> reg = options_.registry ? options_.registry->Find(params.info_hash) : nullptr;
  if (!reg) return Slot::MetadataOnly(pools_, opened, options_.metadata_only);

  std::shared_ptr<Slot> slot = Slot::ForTask(pools_, reg, params.priorities);
  if (!reg->Claim(slot)) {
    // Already open in a session: this torrent must not touch the storage.
    Error reason = NewErrorText(kErrDuplicateInfoHash, "bind_bt_storage", reg->TaskID(), "",
                                "任务存储已绑定到另一个 torrent");
    Logf("[BT Download] 拒绝重复绑定任务存储: task={}", reg->TaskID());
    // No registration goes along, as the claim belongs to the other torrent. In the mismatch case
    // below the claim has already succeeded, so the registration is handed over.
    return Slot::Refused(pools_, reason, nullptr);
  }
  if (Error mismatch = reg->CheckBinding(params)) {
    Logf("[BT Download] 任务存储与引擎打开的 torrent 不一致: task={} err={}", reg->TaskID(), mismatch.Message());
    // The check will never run for this torrent, so the verification is finished with the failure
    // now.
    reg->FinishVerification(Fail(mismatch));
    return Slot::Refused(pools_, mismatch, reg);
  }
  slot->verification_owed = reg->InitialVerificationSkipReason() == SkipReason::kNone;
  // Left empty when there is no cap; the other methods read an empty `unverified` as "nothing to
  // hold back".
  if (options_.max_unverified_bytes > 0) slot->unverified.emplace(options_.max_unverified_bytes);
  return slot;
}

lt::storage_holder TaskDiskIO::new_torrent(const lt::storage_params& params, const std::shared_ptr<void>& torrent) {
  // Reuses a freed index before growing: with slots 0 to 2 and 1 free the result is 1, with none
  // free it is 3, which equals end_index and is appended below.
  const lt::storage_index_t index = free_slots_.new_index(slots_.end_index());
  std::shared_ptr<Slot> slot = bind(params);
  slot->torrent = torrent;
  // abort has already walked the slots by then, so a torrent added later must be put into the
  // aborted state here.
  if (aborted_) slot->AbortQueued();
  if (index == slots_.end_index()) {
    slots_.emplace_back(std::move(slot));
  } else {
    slots_[index] = std::move(slot);
  }
  // The holder calls remove_torrent with this index when it is destroyed, which is how the slot
  // gets released.
  return lt::storage_holder(index, *this);
}

void TaskDiskIO::remove_torrent(lt::storage_index_t index) {
  std::shared_ptr<Slot> slot = slotAt(index);
  // A torrent destroyed by dropping its keep-alive below may call this
  // again for the same index: the slot is gone by then.
  if (!slot) return;
  slots_[index].reset();
  free_slots_.add(index);
  // Moved into a local so that the torrent is dropped only on return, after the entry is cleared,
  // the held completions are posted and the slot is detached. Dropping it earlier could re-enter
  // this method halfway through.
  std::shared_ptr<void> torrent = std::move(slot->torrent);
  if (slot->unverified) runReleased(slot->unverified->ReleaseAll());
  slot->Detach();
}

void TaskDiskIO::runReleased(std::vector<std::function<void()>> completions) {
  // Posted, not run here: a completion lets libtorrent read from its peer
  // at once, which may come straight back into this back-end.
  for (auto& complete : completions) post(std::move(complete));
}

// Passes the settled piece to the budget and posts whichever held completions now fit. Does
// nothing for a missing slot or a task without a cap.
void TaskDiskIO::settleUnverified(const std::shared_ptr<Slot>& slot, lt::piece_index_t piece) {
  if (!slot || !slot->unverified) return;
  runReleased(slot->unverified->Settle(static_cast<int>(piece), detail::UnverifiedBudget::Clock::now()));
}

void TaskDiskIO::armStallTimer() {
  // At most one wait is pending, and none starts after abort, which would otherwise have its
  // cancel undone.
  if (stall_armed_ || aborted_) return;
  stall_armed_ = true;
  // Ticking at a quarter of the stall period limits how late an expired hold is noticed to about
  // that quarter.
  stall_timer_.expires_after(detail::UnverifiedBudget::kStallRelease / 4);
  stall_timer_.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
    if (!*alive) return;
    // Cleared before onStallTimer, which could not re-arm otherwise. A cancelled wait only
    // disarms.
    stall_armed_ = false;
    if (!ec) onStallTimer();
  });
}

// Releases stalled holds slot by slot and re-arms only if some slot still holds a write, so an
// idle session has no timer running.
void TaskDiskIO::onStallTimer() {
  const auto now = detail::UnverifiedBudget::Clock::now();
  bool holding = false;
  for (const auto& slot : slots_) {
    if (!slot || !slot->unverified || slot->unverified->Held() == 0) continue;
    runReleased(slot->unverified->ReleaseStalled(now));
    holding = holding || slot->unverified->Held() > 0;
  }
  if (holding) armStallTimer();
}

void TaskDiskIO::async_check_files(lt::storage_index_t storage, const lt::add_torrent_params*,
                                   lt::aux::vector<std::string, lt::file_index_t>,
                                   std::function<void(lt::status_t, const lt::storage_error&)> handler) {
  std::shared_ptr<Slot> slot = slotAt(storage);
  // The job and its abort callback both need the one handler, so they share it through this
  // copyable wrapper.
  const detail::OnceHandler once(std::move(handler));
  auto answer = [this, once](lt::status_t st, lt::storage_error err) {
    post([fn = once.Take(), st, err] { fn(st, err); });
  };
  if (!slot) return answer(lt::status_t::fatal_disk_error, AbortedStorageError(lt::file_index_t(0), lt::operation_t::file_stat));
  switch (slot->kind()) {
    case Slot::Kind::kRefused:
      return answer(lt::status_t::fatal_disk_error,
                    ToStorageError(slot->refusal(), lt::file_index_t(0), lt::operation_t::file_stat));
    case Slot::Kind::kMetadataOnly: {
      const detail::OpenedLayout& o = slot->opened();
      if (auto st = slot->metadata()->Validate(o.num_files, o.num_pieces, o.piece_length); !st) {
        return answer(lt::status_t::fatal_disk_error, ToStorageError(st.error(), lt::file_index_t(0), lt::operation_t::file_stat));
      }
      return answer(lt::status_t::no_error, {});
    }
    case Slot::Kind::kTask: break;
  }
  // Post-increment: the first call sees 0 and is the initial check, the second sees 1 and is a
  // re-check.
  const bool recheck = slot->checks++ > 0;
  if (!recheck) {
    // The first check needs no I/O: the storage decided at its open.
    const SkipReason skip = slot->registration()->InitialVerificationSkipReason();
    return answer(skip == SkipReason::kNone ? lt::status_t::need_full_check : lt::status_t::no_error, {});
  }
  // A forced re-check: back to "verification owed" first, so every piece
  // that passes is marked (and promoted) again.
  slot->verification_owed = true;
  // The exclusive strand keeps the reset from overlapping the slot's other jobs. If the strand
  // drops the job, the second callback still answers libtorrent.
  slot->RunExclusive(
      [slot, answer] {
        auto st = slot->store()->ResetVerification();
        if (!st) return answer(lt::status_t::fatal_disk_error,
                               ToStorageError(st.error(), lt::file_index_t(0), lt::operation_t::file_stat));
        answer(lt::status_t::need_full_check, {});
      },
      [answer] { answer(lt::status_t::fatal_disk_error, AbortedStorageError(lt::file_index_t(0), lt::operation_t::file_stat)); });
}

void TaskDiskIO::async_release_files(lt::storage_index_t storage, std::function<void()> handler) {
  std::shared_ptr<Slot> slot = slotAt(storage);
  const detail::OnceHandler once(std::move(handler));
  auto done = [this, once] {
    // The handler defaults to empty, so there may be nothing to post.
    if (auto fn = once.Take()) post(std::move(fn));
  };
  if (!slot || slot->kind() != Slot::Kind::kTask) return done();
  // `done` ends the job and also serves as its abort callback, so a stop is acknowledged even when
  // the release never ran.
  slot->RunExclusive(
      [this, slot, done] {
        (void)slot->store()->ReleaseFiles();  // failures are reported by the store
        // Taken after the release, so the next get_status reflects the files just closed.
        refreshOpenFiles(slot);
        done();
      },
      done);
}

void TaskDiskIO::async_stop_torrent(lt::storage_index_t storage, std::function<void()> handler) {
  // The strand's barrier makes this wait for every earlier job of the
  // torrent; libtorrent removes the storage only after the handler.
  async_release_files(storage, std::move(handler));
}

void TaskDiskIO::refreshOpenFiles(const std::shared_ptr<Slot>& slot) const {
  std::vector<lt::open_file_state> files;
  const auto now = std::chrono::steady_clock::now();
  const lt::time_point lt_now = lt::clock_type::now();
  for (const auto& f : slot->store()->OpenFiles()) {
    lt::open_file_state s;
    s.file_index = lt::file_index_t(f.index);
    s.open_mode = f.writable ? lt::file_open_mode::read_write : lt::file_open_mode::read_only;
    // The two clocks need not share an epoch, so the age is carried over instead of the time
    // point: a file used 3 s ago gets lt_now minus 3 s.
    s.last_use = lt_now - std::chrono::duration_cast<lt::time_duration>(now - f.last_use);
    files.push_back(s);
  }
  // The snapshot is assigned on the network thread, where get_status reads it, so it needs no
  // lock.
  post([slot, files = std::move(files)]() mutable { slot->open_files = std::move(files); });
}

// The answer lags behind: each call returns the previous snapshot and requests the next. If that
// job is aborted, the old snapshot stays.
std::vector<lt::open_file_state> TaskDiskIO::get_status(lt::storage_index_t storage) const {
  std::shared_ptr<Slot> slot = slotAt(storage);
  if (!slot || slot->kind() != Slot::Kind::kTask) return {};
  // The store's lock is never taken here: answer with the last snapshot
  // and have a worker take a fresh one.
  slot->RunShared(
      pools_->io, [this, slot] { refreshOpenFiles(slot); }, [] {});
  return slot->open_files;
}

void TaskDiskIO::update_stats_counters(lt::counters& c) const {
  c.set_value(lt::counters::disk_blocks_in_use, blocks_.InUse());
}

void TaskDiskIO::submit_jobs() {}  // jobs are handed to the workers as they come

// Both pools are resized in place. The new byte limit is atomic because workers read it in
// writeDone, and it applies from the next write queued or finished.
void TaskDiskIO::settings_updated() {
  pools_->io.Resize(ioThreads(settings_));
  pools_->hash.Resize(hashThreads(settings_));
  max_queued_write_bytes_ = settings_.get_int(lt::settings_pack::max_queued_disk_bytes);
}

void TaskDiskIO::abort(bool wait) {
  if (!aborted_) {
    aborted_ = true;
    stall_timer_.cancel();
    for (auto& slot : slots_) {
      if (!slot) continue;
      // Slots are aborted before the pools stop, and held completions are let go so that no write
      // handler is left waiting for verification.
      slot->AbortQueued();
      if (slot->unverified) runReleased(slot->unverified->ReleaseAll());
    }
    pools_->hash.Stop(/*abort_queued=*/true);
    pools_->io.Stop(/*abort_queued=*/false);
  }
  // Outside the guard above, so that abort(false) followed by the destructor's abort(true) still
  // joins the workers.
  if (wait) {
    pools_->hash.Join();
    pools_->io.Join();
  }
}

void TaskDiskIO::free_disk_buffer(char* block) { blocks_.Free(block); }

bool TaskDiskIO::queueWrite(int bytes, const std::shared_ptr<lt::disk_observer>& observer) {
  // fetch_add returns the old total, hence the second addition. The bytes stay counted whatever is
  // returned, so each call must be balanced by one writeDone with the same size.
  const int64_t queued = queued_write_bytes_.fetch_add(bytes) + bytes;
  const int64_t limit = max_queued_write_bytes_.load();
  // True means "queue full", not "rejected". With a limit of 1 MiB, 64 blocks of 16 KiB fit
  // exactly and return false; the 65th returns true. A limit of 0 or less never fills.
  if (limit <= 0 || queued <= limit) return false;
  std::lock_guard lock(observers_mu_);
  queue_full_ = true;
  if (observer) observers_.push_back(observer);
  return true;
}

void TaskDiskIO::writeDone(int bytes) {
  const int64_t queued = queued_write_bytes_.fetch_sub(bytes) - bytes;
  std::vector<std::weak_ptr<lt::disk_observer>> wake;
  {
    std::lock_guard lock(observers_mu_);
    // Waking at half the limit instead of just below it avoids flipping between full and free on
    // every block: at 1 MiB, 33 queued blocks keep observers waiting and 32 wake them.
    if (!queue_full_ || queued > max_queued_write_bytes_.load() / 2) return;
    queue_full_ = false;
    // Swapped out under the lock and called later without it, so on_disk may lead to new writes
    // that register again.
    wake.swap(observers_);
  }
  post([wake = std::move(wake)] {
    for (const auto& w : wake) {
      // Observers are held weakly, so one destroyed in the meantime is skipped.
      if (auto o = w.lock()) o->on_disk();
    }
  });
}

}  // namespace qorv::torrent

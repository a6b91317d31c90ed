/*
 * Orders one torrent's disk jobs with numbered tickets for shared jobs and a queue for exclusive
 * ones. RunShared takes a ticket and submits the job or parks it behind its piece's writes;
 * finishShared retires the ticket, releases parked jobs and calls pump, which starts the head of
 * the queue once lower tickets are gone. A job that beginLocked admits is counted until end, and
 * that count tells Detach when the slot has drained. Jobs are submitted and aborted with mu_
 * released, because a refused job comes back into the slot through its abort step.
 */
#include "torrent/engine/disk_slot.h"

#include "torrent/engine/task_storage_registry.h"

namespace qorv::torrent::detail {

DiskSlot::DiskSlot(Kind kind, std::shared_ptr<DiskPools> pools) : kind_(kind), pools_(std::move(pools)) {}

std::shared_ptr<DiskSlot> DiskSlot::ForTask(std::shared_ptr<DiskPools> pools,
                                            std::shared_ptr<StorageRegistration> registration,
                                            lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities) {
  std::shared_ptr<DiskSlot> slot(new DiskSlot(Kind::kTask, std::move(pools)));
  slot->store_ = registration->Store();
  slot->storage_ = registration->Storage();
  slot->info_ = registration->Info();
  slot->priorities_ = std::move(priorities);
  slot->opened_ = {slot->info_->orig_files().num_files(), slot->info_->num_pieces(), slot->info_->piece_length(),
                   slot->info_->orig_files().total_size()};
  // Moved last, because the lines above still read through `registration`.
  slot->registration_ = std::move(registration);
  return slot;
}

std::shared_ptr<DiskSlot> DiskSlot::MetadataOnly(std::shared_ptr<DiskPools> pools, OpenedLayout layout,
                                                 std::shared_ptr<MetadataOnlyStorage> metadata) {
  std::shared_ptr<DiskSlot> slot(new DiskSlot(Kind::kMetadataOnly, std::move(pools)));
  slot->opened_ = layout;
  slot->metadata_ = std::move(metadata);
  return slot;
}

std::shared_ptr<DiskSlot> DiskSlot::Refused(std::shared_ptr<DiskPools> pools, Error reason,
                                            std::shared_ptr<StorageRegistration> registration) {
  std::shared_ptr<DiskSlot> slot(new DiskSlot(Kind::kRefused, std::move(pools)));
  slot->refusal_ = std::move(reason);
  // Kept so that Detach can still report the drain to it; when null, notifyDrainedLocked does
  // nothing.
  slot->registration_ = std::move(registration);
  return slot;
}

const lt::file_storage* DiskSlot::files() const { return info_ ? &info_->orig_files() : nullptr; }

lt::file_index_t DiskSlot::FileForPiece(lt::piece_index_t piece) const {
  if (!info_ || piece < lt::piece_index_t(0) || piece >= info_->end_piece()) return lt::file_index_t(0);
  return info_->orig_files().file_index_at_piece(piece);
}

// The state check and the count share one hold of mu_, so Detach cannot slip in between and miss
// the job. Each true must be matched by one end().
bool DiskSlot::beginLocked() {
  if (state_ != State::kBound) return false;
  ++running_;
  return true;
}

void DiskSlot::end() {
  std::unique_lock lock(mu_);
  --running_;
  notifyDrainedLocked(lock);
}

void DiskSlot::notifyDrainedLocked(std::unique_lock<std::mutex>& lock) {
  // Both Detach and end come here, and whichever happens last gets through.
  if (state_ != State::kDetached || running_ > 0 || drained_notified_ || !registration_) return;
  // Set before unlocking, so a second caller cannot notify again while the lock is open.
  drained_notified_ = true;
  std::shared_ptr<StorageRegistration> registration = registration_;
  lock.unlock();
  registration->OnSlotDrained();
  lock.lock();
}

bool DiskSlot::Live() const {
  std::lock_guard lock(mu_);
  return state_ == State::kBound && !aborting_;
}

void DiskSlot::RunShared(DiskWorkerPool& pool, std::function<void()> run, std::function<void()> abort,
                         PieceOrder order) {
  auto self = shared_from_this();
  auto shared_abort = std::make_shared<std::function<void()>>(std::move(abort));
  // Boxed because both closures are built before the number is drawn under the lock.
  auto ticket = std::make_shared<uint64_t>(0);
  DiskJob job{
      [self, ticket, order, run = std::move(run), shared_abort] {
        bool live = false;
        {
          std::lock_guard lock(self->mu_);
          live = self->beginLocked();
        }
        if (live) {
          run();
          self->end();
        } else {
          (*shared_abort)();
        }
        self->finishShared(*ticket, order);
      },
      [self, ticket, order, shared_abort] {
        (*shared_abort)();
        self->finishShared(*ticket, order);
      }};
  {
    std::lock_guard lock(mu_);
    *ticket = next_ticket_++;
    outstanding_.insert(*ticket);
    // Counted at submission, not when the write starts, so a hash submitted next finds it even
    // while the write is still queued.
    if (order.kind == PieceOrder::Kind::kWrite) ++piece_writes_[order.piece].pending;
    if (order.kind == PieceOrder::Kind::kAfterWrites) {
      auto it = piece_writes_.find(order.piece);
      if (it != piece_writes_.end()) {
        // The parked job's ticket stays in outstanding_, so exclusive jobs queued after it wait
        // for it too.
        it->second.waiting.push_back({&pool, std::move(job)});
        return;
      }
    }
  }
  submitShared(pool, std::move(job));
}

void DiskSlot::submitShared(DiskWorkerPool& pool, DiskJob job) {
  // Copied first, since Submit consumes the job even when it refuses it.
  std::function<void()> abort = job.abort;
  if (!pool.Submit(std::move(job))) abort();  // the session is ending
}

void DiskSlot::finishShared(uint64_t ticket, PieceOrder order) {
  std::vector<Deferred> ready;
  {
    std::lock_guard lock(mu_);
    outstanding_.erase(ticket);
    if (order.kind == PieceOrder::Kind::kWrite) {
      auto it = piece_writes_.find(order.piece);
      // Writes added while a hash waits join the same count, so they delay it as well.
      if (it != piece_writes_.end() && --it->second.pending == 0) {
        ready = std::move(it->second.waiting);
        piece_writes_.erase(it);
      }
    }
  }
  // Must run unlocked: a refused job aborts right here and re-enters finishShared, which takes mu_
  // again.
  for (Deferred& d : ready) submitShared(*d.pool, std::move(d.job));
  pump();
}

void DiskSlot::RunExclusive(std::function<void()> run, std::function<void()> abort) {
  {
    std::lock_guard lock(mu_);
    if (!aborting_) {
      // The barrier is the next unused ticket, so every shared job submitted so far lies below it.
      strand_.push_back({next_ticket_, std::move(run), std::move(abort)});
      // Marks the job as queued for the test below; a moved-from std::function has no specified
      // state.
      run = nullptr;
    }
  }
  if (run) {
    abort();  // the session is ending: nothing new runs
    return;
  }
  pump();
}

void DiskSlot::pump() {
  for (;;) {
    Exclusive next;
    {
      std::lock_guard lock(mu_);
      if (strand_busy_ || strand_.empty()) return;
      const Exclusive& head = strand_.front();
      // The set is ordered, so its first ticket is the lowest. With barrier 3 and tickets {2, 5}
      // the head waits for 2 only; job 5 may overlap it.
      if (!outstanding_.empty() && *outstanding_.begin() < head.barrier) return;
      next = std::move(strand_.front());
      strand_.pop_front();
      strand_busy_ = true;
    }
    auto self = shared_from_this();
    auto shared_abort = std::make_shared<std::function<void()>>(std::move(next.abort));
    // Clears the busy flag before pumping, or pump would return at once and the queue would stall.
    auto done = [self] {
      {
        std::lock_guard lock(self->mu_);
        self->strand_busy_ = false;
      }
      self->pump();
    };
    DiskJob job{[self, run = std::move(next.run), shared_abort, done] {
                  bool live = false;
                  {
                    std::lock_guard lock(self->mu_);
                    live = self->beginLocked();
                  }
                  if (live) {
                    run();
                    self->end();
                  } else {
                    (*shared_abort)();
                  }
                  done();
                },
                [shared_abort, done] {
                  (*shared_abort)();
                  done();
                }};
    // Once accepted, the job's own `done` continues the queue. When refused, it is aborted here
    // and the loop tries the next one.
    if (pools_->io.Submit(std::move(job))) return;
    (*shared_abort)();
    std::lock_guard lock(mu_);
    strand_busy_ = false;
  }
}

void DiskSlot::Abandon() {
  std::lock_guard lock(mu_);
  // A detached slot stays detached; going back to abandoned would block its drain notice.
  if (state_ == State::kBound) state_ = State::kAbandoned;
}

void DiskSlot::Detach() {
  std::unique_lock lock(mu_);
  state_ = State::kDetached;
  notifyDrainedLocked(lock);
}

void DiskSlot::AbortQueued() {
  std::deque<Exclusive> queued;
  {
    std::lock_guard lock(mu_);
    aborting_ = true;
    // Only jobs still in the strand are taken; one already handed to the I/O pool is not touched.
    // Swapping lets the aborts run without mu_.
    queued.swap(strand_);
  }
  for (Exclusive& e : queued) e.abort();
}

}  // namespace qorv::torrent::detail

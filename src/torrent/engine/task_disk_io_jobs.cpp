// TaskDiskIO: the piece jobs (reads, writes, hashes, clear), file
// priorities, and the refused calls (move, rename, delete).

#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/session_handle.hpp>

#include "torrent/engine/detail/once_handler.h"
#include "torrent/engine/piece_hasher.h"
#include "torrent/engine/task_disk_error.h"
#include "torrent/engine/task_disk_io.h"

namespace qorv::torrent {

namespace {

constexpr lt::file_index_t kFirstFile{0};

lt::storage_error invalidRequest(lt::file_index_t file, lt::operation_t op) {
  return lt::storage_error(lt::errors::invalid_request, file, op);
}

// The error for a slot that holds no task storage: the metadata-only
// storage refuses to write and to hash (it keeps nothing), a refused slot
// fails everything.
lt::storage_error noTaskStorage(const detail::DiskSlot& slot, lt::operation_t op) {
  if (slot.kind() == detail::DiskSlot::Kind::kRefused) return ToStorageError(slot.refusal(), kFirstFile, op);
  const BtStorageErrc refused =
      op == lt::operation_t::file_write ? BtStorageErrc::kMetadataWriteRefused : BtStorageErrc::kMetadataMarkRefused;
  return lt::storage_error(MakeBtStorageError(refused), kFirstFile, op);
}

}  // namespace

void TaskDiskIO::countHash(int64_t bytes, std::chrono::steady_clock::time_point start) {
  const int64_t blocks = (bytes + detail::kV2BlockBytes - 1) / detail::kV2BlockBytes;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  counters_.inc_stats_counter(lt::counters::num_blocks_hashed, blocks);
  counters_.inc_stats_counter(lt::counters::num_read_back, blocks);
  counters_.inc_stats_counter(lt::counters::disk_hash_time, us.count());
  counters_.inc_stats_counter(lt::counters::disk_job_time, us.count());
}

void TaskDiskIO::async_read(lt::storage_index_t storage, const lt::peer_request& r,
                            std::function<void(lt::disk_buffer_holder, const lt::storage_error&)> handler,
                            lt::disk_job_flags_t) {
  const detail::OnceHandler once(std::move(handler));
  auto fail = [this, once](lt::storage_error e) {
    post([fn = once.Take(), e] { fn(lt::disk_buffer_holder(), e); });
  };
  std::shared_ptr<Slot> slot = slotAt(storage);
  if (!slot) return fail(AbortedStorageError(kFirstFile, lt::operation_t::file_read));
  const lt::file_index_t file = slot->FileForPiece(r.piece);
  if (r.length <= 0 || r.length > detail::DiskBlockPool::kBlockSize || r.start < 0) {
    return fail(invalidRequest(file, lt::operation_t::file_read));
  }
  if (slot->kind() == Slot::Kind::kMetadataOnly) {
    // Nothing is ever held, so nothing is ever served.
    return fail(lt::storage_error(boost::asio::error::eof, kFirstFile, lt::operation_t::file_read));
  }
  if (slot->kind() == Slot::Kind::kRefused) return fail(noTaskStorage(*slot, lt::operation_t::file_read));
  slot->RunShared(
      pools_->io,
      [this, slot, r, file, once, fail] {
        char* block = blocks_.Allocate();
        PieceStore& store = *slot->store();
        IoResult got = store.ReadAt(store.Piece(static_cast<int>(r.piece)),
                                    std::span<char>(block, static_cast<size_t>(r.length)), r.start);
        if (got.ok() && got.n == r.length) {
          counters_.inc_stats_counter(lt::counters::num_blocks_read);
          counters_.inc_stats_counter(lt::counters::num_read_ops);
          post([fn = once.Take(), holder = lt::disk_buffer_holder(*this, block, r.length)]() mutable {
            fn(std::move(holder), lt::storage_error());
          });
          return;
        }
        blocks_.Free(block);
        // A piece libtorrent has must be readable in full: missing bytes are
        // an error here, never zeros sent to a peer.
        fail(got.ok() || IsOnlyEndOfFile(got.err)
                 ? lt::storage_error(boost::asio::error::eof, file, lt::operation_t::file_read)
                 : ToStorageError(got.err, file, lt::operation_t::file_read));
      },
      [fail, file] { fail(AbortedStorageError(file, lt::operation_t::file_read)); });
}

bool TaskDiskIO::async_write(lt::storage_index_t storage, const lt::peer_request& r, const char* buf,
                             std::shared_ptr<lt::disk_observer> observer,
                             std::function<void(const lt::storage_error&)> handler, lt::disk_job_flags_t) {
  const detail::OnceHandler once(std::move(handler));
  auto fail = [this, once](lt::storage_error e) { post([fn = once.Take(), e] { fn(e); }); };
  std::shared_ptr<Slot> slot = slotAt(storage);
  if (!slot) {
    fail(AbortedStorageError(kFirstFile, lt::operation_t::file_write));
    return false;
  }
  const lt::file_index_t file = slot->FileForPiece(r.piece);
  if (r.length <= 0 || r.length > detail::DiskBlockPool::kBlockSize || r.start < 0) {
    fail(invalidRequest(file, lt::operation_t::file_write));
    return false;
  }
  if (slot->kind() != Slot::Kind::kTask) {
    fail(noTaskStorage(*slot, lt::operation_t::file_write));
    return false;
  }
  // libtorrent's buffer is only valid during this call.
  char* block = blocks_.Allocate();
  std::memcpy(block, buf, static_cast<size_t>(r.length));
  const bool full = queueWrite(r.length, observer);
  // At the task's cap on unverified bytes, a write that starts a new piece
  // is done like any other, but libtorrent hears of it only once the hold
  // is let go: until then it reads nothing more from that peer.
  const uint64_t hold = slot->unverified ? slot->unverified->Admit(static_cast<int>(r.piece), r.length,
                                                                    detail::UnverifiedBudget::Clock::now())
                                         : 0;
  if (hold != 0) armStallTimer();
  auto finish = [this, block, r, fail, once, slot, hold](lt::storage_error e) {
    blocks_.Free(block);
    writeDone(r.length);
    if (hold == 0) return fail(e);
    post([slot, hold, fn = once.Take(), e]() mutable {
      slot->unverified->Written(hold, [fn = std::move(fn), e] { fn(e); });
    });
  };
  slot->RunShared(
      pools_->io,
      [this, slot, r, file, block, finish] {
        PieceStore& store = *slot->store();
        if (!store.PieceSelected(static_cast<int>(r.piece))) {
          // Only boundary bytes of skipped files are kept, and only for
          // pieces a selected file shares: cancel the block, blame nobody.
          return finish(AbortedStorageError(file, lt::operation_t::file_write));
        }
        IoResult put = store.WriteAt(store.Piece(static_cast<int>(r.piece)),
                                     std::span<const char>(block, static_cast<size_t>(r.length)), r.start);
        if (put.ok()) {
          counters_.inc_stats_counter(lt::counters::num_blocks_written);
          counters_.inc_stats_counter(lt::counters::num_write_ops);
        }
        finish(put.ok() ? lt::storage_error() : ToStorageError(put.err, file, lt::operation_t::file_write));
      },
      [finish, file] { finish(AbortedStorageError(file, lt::operation_t::file_write)); },
      detail::PieceOrder::Write(static_cast<int>(r.piece)));
  return full || hold != 0;
}

void TaskDiskIO::async_hash(
    lt::storage_index_t storage, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2, lt::disk_job_flags_t flags,
    std::function<void(lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error&)> handler) {
  const detail::OnceHandler once(std::move(handler));
  std::shared_ptr<Slot> slot = slotAt(storage);
  // With its verdict the piece's bytes leave the unverified count (a
  // failed piece is cleared and fetched again).
  auto answer = [this, once, piece, slot](lt::sha1_hash h, lt::storage_error e) {
    post([this, slot, fn = once.Take(), piece, h, e] {
      fn(piece, h, e);
      settleUnverified(slot, piece);
    });
  };
  if (!slot) return answer({}, AbortedStorageError(kFirstFile, lt::operation_t::file_read));
  if (slot->kind() != Slot::Kind::kTask) return answer({}, noTaskStorage(*slot, lt::operation_t::file_read));
  const lt::file_index_t file = slot->FileForPiece(piece);
  const bool v1 = static_cast<bool>(flags & lt::disk_interface::v1_hash);
  // The span points into the handler's state, which stays put until the
  // result is posted.
  const std::span<lt::sha256_hash> blocks(v2.data(), static_cast<size_t>(v2.size()));
  slot->RunShared(
      pools_->hash,
      [this, slot, piece, v1, blocks, file, answer] {
        const auto start = std::chrono::steady_clock::now();
        auto h = detail::HashPiece(*slot->store(), *slot->files(), piece, v1, blocks);
        if (!h) return answer({}, ToStorageError(h.error(), file, lt::operation_t::file_read));
        countHash(slot->store()->PieceSize(static_cast<int>(piece)), start);
        answer(*h, {});
      },
      [answer, file] { answer({}, AbortedStorageError(file, lt::operation_t::file_read)); },
      // libtorrent hashes a piece once its last block is queued for writing.
      detail::PieceOrder::AfterWrites(static_cast<int>(piece)));
}

void TaskDiskIO::async_hash2(
    lt::storage_index_t storage, lt::piece_index_t piece, int offset, lt::disk_job_flags_t,
    std::function<void(lt::piece_index_t, const lt::sha256_hash&, const lt::storage_error&)> handler) {
  const detail::OnceHandler once(std::move(handler));
  auto answer = [this, once, piece](lt::sha256_hash h, lt::storage_error e) {
    post([fn = once.Take(), piece, h, e] { fn(piece, h, e); });
  };
  std::shared_ptr<Slot> slot = slotAt(storage);
  if (!slot) return answer({}, AbortedStorageError(kFirstFile, lt::operation_t::file_read));
  if (slot->kind() != Slot::Kind::kTask) return answer({}, noTaskStorage(*slot, lt::operation_t::file_read));
  const lt::file_index_t file = slot->FileForPiece(piece);
  slot->RunShared(
      pools_->hash,
      [this, slot, piece, offset, file, answer] {
        const auto start = std::chrono::steady_clock::now();
        auto h = detail::HashBlock(*slot->store(), *slot->files(), piece, offset);
        if (!h) return answer({}, ToStorageError(h.error(), file, lt::operation_t::file_read));
        countHash(detail::kV2BlockBytes, start);
        answer(*h, {});
      },
      [answer, file] { answer({}, AbortedStorageError(file, lt::operation_t::file_read)); },
      detail::PieceOrder::AfterWrites(static_cast<int>(piece)));
}

void TaskDiskIO::async_clear_piece(lt::storage_index_t storage, lt::piece_index_t index,
                                   std::function<void(lt::piece_index_t)> handler) {
  const detail::OnceHandler once(std::move(handler));
  std::shared_ptr<Slot> slot = slotAt(storage);
  auto done = [this, once, index, slot] {
    post([this, slot, fn = once.Take(), index] {
      settleUnverified(slot, index);
      fn(index);
    });
  };
  if (!slot || slot->kind() != Slot::Kind::kTask) return done();
  // After the writes of the piece (the barrier), before libtorrent asks
  // peers for it again (it waits for this handler).
  slot->RunExclusive(
      [slot, index, done] {
        (void)slot->store()->MarkNotComplete(static_cast<int>(index));  // failures are reported by the store
        done();
      },
      done);
}

void TaskDiskIO::async_set_file_priority(
    lt::storage_index_t storage, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
    std::function<void(const lt::storage_error&, lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
        handler) {
  using Priorities = lt::aux::vector<lt::download_priority_t, lt::file_index_t>;
  const detail::OnceHandler once(std::move(handler));
  auto answer = [this, once](lt::storage_error e, Priorities p) {
    post([fn = once.Take(), e, p = std::move(p)]() mutable { fn(e, std::move(p)); });
  };
  std::shared_ptr<Slot> slot = slotAt(storage);
  if (!slot || slot->kind() == Slot::Kind::kMetadataOnly) return answer({}, std::move(prio));
  if (slot->kind() == Slot::Kind::kRefused) {
    return answer(ToStorageError(slot->refusal(), kFirstFile, lt::operation_t::file_write), std::move(prio));
  }
  auto wanted = std::make_shared<Priorities>(std::move(prio));
  slot->RunExclusive(
      [slot, wanted, answer] {
        const std::vector<StoreFileLayout> layout = slot->registration()->Layout();
        std::vector<std::string> selection;
        lt::file_index_t first_changed = kFirstFile;
        bool changed = false;
        for (size_t i = 0; i < layout.size(); ++i) {
          const lt::file_index_t f(static_cast<int>(i));
          const lt::download_priority_t p = f < wanted->end_index() ? (*wanted)[f] : lt::default_priority;
          selection.emplace_back(StorageFilePriority(p, layout[i].padding));
          const bool selected = selection.back() != kPrioritySkip;
          if (!changed && !layout[i].padding && selected != layout[i].selected) {
            changed = true;
            first_changed = f;
          }
        }
        Status st = slot->registration()->ApplyPriorities(selection);
        if (!st) {
          // libtorrent keeps the old priorities with the error, which
          // matches the selection the store still has.
          return answer(ToStorageError(st.error(), first_changed, lt::operation_t::file_write), slot->priorities());
        }
        slot->priorities() = *wanted;
        answer({}, *wanted);
      },
      // The storage is going away: let libtorrent settle without an error.
      [wanted, answer] { answer({}, *wanted); });
}

void TaskDiskIO::async_move_storage(
    lt::storage_index_t storage, std::string path, lt::move_flags_t,
    std::function<void(lt::status_t, const std::string&, const lt::storage_error&)> handler) {
  std::shared_ptr<Slot> slot = slotAt(storage);
  std::string current = slot && slot->registration() ? slot->registration()->SavePath() : std::move(path);
  post([handler = std::move(handler), current = std::move(current)] {
    handler(lt::status_t::fatal_disk_error, current, UnsupportedStorageError(kFirstFile, lt::operation_t::file_rename));
  });
}

void TaskDiskIO::async_rename_file(
    lt::storage_index_t, lt::file_index_t index, std::string name,
    std::function<void(const std::string&, lt::file_index_t, const lt::storage_error&)> handler) {
  post([handler = std::move(handler), index, name = std::move(name)] {
    handler(name, index, UnsupportedStorageError(index, lt::operation_t::file_rename));
  });
}

void TaskDiskIO::async_delete_files(lt::storage_index_t, lt::remove_flags_t options,
                                    std::function<void(const lt::storage_error&)> handler) {
  // No part file is ever kept, so deleting it is done at once; the data
  // itself is deleted by the task core through its manifest.
  lt::storage_error e;
  if (options & lt::session_handle::delete_files) e = UnsupportedStorageError(kFirstFile, lt::operation_t::file_remove);
  post([handler = std::move(handler), e] { handler(e); });
}

}  // namespace qorv::torrent

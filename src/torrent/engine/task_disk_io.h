#pragma once
// TaskDiskIO: a libtorrent session's disk back-end over the task storage.
//
// libtorrent builds one disk_interface per session and sends it every
// storage call of every torrent from its network thread, expecting each
// result to be posted back there. TaskDiskIO binds each torrent that
// libtorrent opens to a slot: the registered task storage (found in the
// TaskStorageRegistry by the torrent's short info hash), or the
// metadata-only storage for torrents nobody registered, or a refused slot
// when what libtorrent opened does not match the registration. On the
// network thread it only enqueues: reads and writes go to the I/O workers,
// hashes to the hash workers, and whatever changes the store's state
// (marks, clear, the check, priorities, release, stop) to the slot's
// exclusive strand (see disk_slot.h). It never takes a store lock there
// and never waits.
//
// - A task's written, unverified bytes are capped (UnverifiedBudget): a
//   write that would start a new piece while the task is at its cap is
//   done, but its completion is held back, which keeps libtorrent from
//   reading more from that peer until verified pieces make room (or the
//   hold has seen no verification for a while, so the download cannot
//   stall for good).
// - Writes are copied into 16 KiB pool blocks; once more bytes are queued
//   than max_queued_disk_bytes, async_write reports "queue full" and the
//   disk observers are called back (on the network thread) when the queue
//   has fallen to half of it. Writes into pieces no selected file touches
//   are answered operation_aborted, so libtorrent cancels the block
//   instead of blaming the peer.
// - Errors reach libtorrent as storage_error values of the "bt_storage"
//   category with a real file index (task_disk_error.h); the coded Error
//   has gone to the task's failure reporter.
// - Moves, renames and deleting the data are refused: the names are fixed
//   by the final/.part scheme and deleting data is the task core's job.
// - abort(wait): hash jobs not yet started are aborted, queued I/O runs to
//   its end, exclusive jobs not yet started are aborted; with `wait` the
//   workers are joined.
//
// Pool sizes: I/O workers from aio_threads (2 to 8), hash workers from
// hashing_threads (1 to 4); both follow settings changes.
//
// Ownership: libtorrent owns the TaskDiskIO through the unique_ptr the
// constructor returns and destroys it after its network loop has ended.
// The workers hold a work guard on that loop while they run, so every
// handler they post runs before the TaskDiskIO goes away.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <libtorrent/aux_/storage_free_list.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

#include "torrent/engine/disk_block_pool.h"
#include "torrent/engine/disk_slot.h"
#include "torrent/engine/metadata_only_slot.h"
#include "torrent/engine/task_storage_registry.h"

namespace qorv::torrent {

struct TaskDiskIOOptions {
  // The download engine's registry, shared by its sessions; null: every
  // torrent gets the metadata-only storage (the inspector's sessions).
  std::shared_ptr<TaskStorageRegistry> registry;
  // The storage of unregistered torrents; null: one with default limits.
  std::shared_ptr<MetadataOnlyStorage> metadata_only;
  // Each task's cap on written, not yet verified bytes (unverified_budget.h);
  // 0 or less: no cap.
  int64_t max_unverified_bytes = 0;
};

// The session_params::disk_io_constructor for sessions over task storage.
lt::disk_io_constructor_type TaskDiskIOConstructor(TaskDiskIOOptions options);

class TaskDiskIO final : public lt::disk_interface, public lt::buffer_allocator_interface {
 public:
  static constexpr int kMinIOThreads = 2;
  static constexpr int kMaxIOThreads = 8;
  static constexpr int kMinHashThreads = 1;
  static constexpr int kMaxHashThreads = 4;

  TaskDiskIO(lt::io_context& ioc, const lt::settings_interface& settings, lt::counters& counters,
             TaskDiskIOOptions options);
  ~TaskDiskIO() override;

  // ---- lt::disk_interface; libtorrent's network thread. ----
  lt::storage_holder new_torrent(const lt::storage_params& params, const std::shared_ptr<void>& torrent) override;
  void remove_torrent(lt::storage_index_t index) override;
  void async_read(lt::storage_index_t storage, const lt::peer_request& r,
                  std::function<void(lt::disk_buffer_holder, const lt::storage_error&)> handler,
                  lt::disk_job_flags_t flags = {}) override;
  bool async_write(lt::storage_index_t storage, const lt::peer_request& r, const char* buf,
                   std::shared_ptr<lt::disk_observer> observer, std::function<void(const lt::storage_error&)> handler,
                   lt::disk_job_flags_t flags = {}) override;
  void async_hash(lt::storage_index_t storage, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
                  lt::disk_job_flags_t flags,
                  std::function<void(lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error&)> handler)
      override;
  void async_hash2(lt::storage_index_t storage, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
                   std::function<void(lt::piece_index_t, const lt::sha256_hash&, const lt::storage_error&)> handler)
      override;
  void async_move_storage(lt::storage_index_t storage, std::string path, lt::move_flags_t flags,
                          std::function<void(lt::status_t, const std::string&, const lt::storage_error&)> handler)
      override;
  void async_release_files(lt::storage_index_t storage, std::function<void()> handler = {}) override;
  void async_check_files(lt::storage_index_t storage, const lt::add_torrent_params* resume_data,
                         lt::aux::vector<std::string, lt::file_index_t> links,
                         std::function<void(lt::status_t, const lt::storage_error&)> handler) override;
  void async_stop_torrent(lt::storage_index_t storage, std::function<void()> handler = {}) override;
  void async_rename_file(lt::storage_index_t storage, lt::file_index_t index, std::string name,
                         std::function<void(const std::string&, lt::file_index_t, const lt::storage_error&)> handler)
      override;
  void async_delete_files(lt::storage_index_t storage, lt::remove_flags_t options,
                          std::function<void(const lt::storage_error&)> handler) override;
  void async_set_file_priority(
      lt::storage_index_t storage, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
      std::function<void(const lt::storage_error&, lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
          handler) override;
  void async_clear_piece(lt::storage_index_t storage, lt::piece_index_t index,
                         std::function<void(lt::piece_index_t)> handler) override;
  void update_stats_counters(lt::counters& c) const override;
  std::vector<lt::open_file_state> get_status(lt::storage_index_t storage) const override;
  void abort(bool wait) override;
  void submit_jobs() override;
  void settings_updated() override;

  // ---- lt::buffer_allocator_interface; any thread. ----
  void free_disk_buffer(char* block) override;

 private:
  using Slot = detail::DiskSlot;

  std::shared_ptr<Slot> slotAt(lt::storage_index_t index) const;
  std::shared_ptr<Slot> bind(const lt::storage_params& params);
  // Hands a result to libtorrent's network thread.
  template <class Fn>
  void post(Fn&& fn) const {
    boost::asio::post(ioc_, std::forward<Fn>(fn));
  }
  // Write-queue accounting; any thread.
  bool queueWrite(int bytes, const std::shared_ptr<lt::disk_observer>& observer);
  void writeDone(int bytes);
  void refreshOpenFiles(const std::shared_ptr<Slot>& slot) const;
  // libtorrent's disk counters for a finished hash job; any thread.
  void countHash(int64_t bytes, std::chrono::steady_clock::time_point start);
  // The unverified cap (network thread): a piece was hashed or cleared;
  // the stall timer while any write is held; running what was let go.
  void settleUnverified(const std::shared_ptr<Slot>& slot, lt::piece_index_t piece);
  void armStallTimer();
  void onStallTimer();
  void runReleased(std::vector<std::function<void()>> completions);

  // ---- Set at construction. ----
  lt::io_context& ioc_;
  const lt::settings_interface& settings_;
  lt::counters& counters_;
  const TaskDiskIOOptions options_;
  const std::shared_ptr<detail::DiskPools> pools_;
  detail::DiskBlockPool blocks_;

  // ---- libtorrent's network thread. ----
  lt::aux::vector<std::shared_ptr<Slot>, lt::storage_index_t> slots_;
  lt::aux::storage_free_list free_slots_;
  bool aborted_ = false;
  boost::asio::steady_timer stall_timer_;
  bool stall_armed_ = false;
  // Cleared by the destructor: a stall timer handler that still runs finds
  // the back-end gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // ---- Write queue; any thread. ----
  std::atomic<int64_t> queued_write_bytes_{0};
  std::atomic<int64_t> max_queued_write_bytes_{0};
  std::mutex observers_mu_;
  // ---- Guarded by observers_mu_. ----
  bool queue_full_ = false;
  std::vector<std::weak_ptr<lt::disk_observer>> observers_;
};

}  // namespace qorv::torrent

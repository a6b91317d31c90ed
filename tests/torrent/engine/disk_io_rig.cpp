/*
 * Lets a test drive the asynchronous TaskDiskIO back-end as if its calls were synchronous. Bind
 * opens and registers a task's storage and attaches it to the back-end, which yields the storage
 * index that the other operations take. An operation starts a job and runs the io_context through
 * RunUntil until the job's handler sets a flag; a timeout is recorded as a test failure.
 * RenameGate can hold a file rename half-way, and ExpectedBlockHashes works out hashes to compare
 * the back-end's answers with.
 */
#include "disk_io_rig.h"

#include <libtorrent/hasher.hpp>

#include <gtest/gtest.h>

#include "base/context.h"
#include "torrent/storage/detail/file_state.h"

namespace qorv::torrent::testing {

DiskIORig::DiskIORig(lt::settings_pack settings, std::shared_ptr<MetadataOnlyStorage> metadata,
                     int64_t max_unverified_bytes)
    : settings_(std::move(settings)) {
  // Built from settings_ because the parameter has already been moved from. Sharing registry_
  // gives the back-end access to the tasks that Bind registers.
  disk_ = std::make_unique<TaskDiskIO>(ioc_, settings_, counters_,
                                       TaskDiskIOOptions{registry_, std::move(metadata), max_unverified_bytes});
}

// The order matters. Holders go first because releasing one calls into the disk interface, then
// abort waits for the workers, then their last handlers run, and only then may the back-end be
// freed.
DiskIORig::~DiskIORig() {
  for (auto& [index, holder] : holders_) holder.reset();
  disk_->abort(/*wait=*/true);
  // Handlers the workers posted last still hold buffers of the back-end.
  ioc_.restart();
  ioc_.poll();
  disk_.reset();
}

// A missing storage or a failed registration returns early with the fields filled so far, so a
// caller must check the result before using its index.
BoundTask DiskIORig::Bind(TaskRig& rig, TaskStorageOptions options) {
  BoundTask out;
  std::unique_ptr<TaskStorage> storage = rig.NewStorage(std::move(options));
  if (!storage) return out;
  auto store = storage->Open(Context::Background(), &rig.info());
  EXPECT_TRUE(store) << store.error().Message();
  out.storage = std::move(storage);
  auto reg = registry_->Register(rig.task(), out.storage, rig.torrent().info);
  EXPECT_TRUE(reg) << reg.error().Message();
  if (!reg) return out;
  out.registration = *reg;
  auto keep_alive = std::make_shared<int>(0);
  out.torrent = keep_alive;
  // The save path and file priorities come from the registration, so the task has to be registered
  // before this call.
  out.index = Open(rig.info(), out.registration->SavePath(), out.registration->FilePriorities(), keep_alive);
  return out;
}

lt::storage_index_t DiskIORig::Open(const lt::torrent_info& info, const std::string& save_path,
                                    std::vector<lt::download_priority_t> priorities, std::shared_ptr<void> torrent) {
  // storage_params keeps references to the path and the priorities, so the list needs a named
  // local that outlives new_torrent.
  const lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio(std::move(priorities));
  const lt::storage_params params(info.orig_files(), nullptr, save_path, lt::storage_mode_sparse, prio,
                                  info.info_hashes().get_best());
  lt::storage_holder holder = disk_->new_torrent(params, torrent);
  // Read before the move below, which leaves holder without an index.
  const lt::storage_index_t index = holder;
  holders_[static_cast<int>(index)] = std::move(holder);
  return index;
}

// Releasing the holder detaches the torrent from the back-end. An unknown or already removed index
// is ignored.
void DiskIORig::Remove(lt::storage_index_t index) {
  auto it = holders_.find(static_cast<int>(index));
  if (it == holders_.end()) return;
  it->second.reset();
  holders_.erase(it);
}

// An io_context that ran out of work is stopped and runs no handlers until restart(). This runs
// what is ready and does not wait for more.
void DiskIORig::Poll() {
  if (ioc_.stopped()) ioc_.restart();
  ioc_.poll();
}

// The condition is tested before the deadline, so one that already holds succeeds even with a zero
// limit. Handlers run inside this call, on the calling thread.
bool DiskIORig::RunUntil(const std::function<bool()>& done, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (ioc_.stopped()) ioc_.restart();
    // Waiting in slices of 20 ms gets done() and the deadline looked at again even when no handler
    // arrives.
    ioc_.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The bool that async_write returns for back pressure is dropped, since this waits for the write
// to finish before the next can start.
lt::storage_error DiskIORig::Write(lt::storage_index_t index, int piece, int start, std::string_view bytes) {
  bool done = false;
  lt::storage_error out;
  lt::peer_request r{lt::piece_index_t(piece), start, static_cast<int>(bytes.size())};
  (void)disk_->async_write(index, r, bytes.data(), nullptr, [&](const lt::storage_error& e) {
    out = e;
    done = true;
  });
  EXPECT_TRUE(RunUntil([&] { return done; })) << "write of piece " << piece;
  return out;
}

// Splits the data into blocks of 16 KiB: 40000 bytes go out as 16384, 16384 and 7232. The first
// error ends the loop, so later blocks stay unwritten.
lt::storage_error DiskIORig::WritePiece(lt::storage_index_t index, int piece, std::string_view bytes) {
  for (size_t off = 0; off < bytes.size(); off += lt::default_block_size) {
    auto e = Write(index, piece, static_cast<int>(off), bytes.substr(off, lt::default_block_size));
    if (e) return e;
  }
  return {};
}

ReadResult DiskIORig::Read(lt::storage_index_t index, int piece, int start, int length) {
  bool done = false;
  ReadResult out;
  lt::peer_request r{lt::piece_index_t(piece), start, length};
  disk_->async_read(index, r, [&](lt::disk_buffer_holder b, const lt::storage_error& e) {
    // The buffer may be empty after an error, and it is given back when the holder goes, so the
    // bytes are copied out here.
    if (b) out.bytes.assign(b.data(), static_cast<size_t>(length));
    out.error = e;
    done = true;
  });
  EXPECT_TRUE(RunUntil([&] { return done; })) << "read of piece " << piece;
  return out;
}

HashResult DiskIORig::Hash(lt::storage_index_t index, const lt::torrent_info& info, int piece, bool v1, bool v2,
                           lt::disk_job_flags_t flags) {
  bool done = false;
  HashResult out;
  // The back-end writes the block hashes straight into this vector through the span, so it needs
  // its full size before the job starts. Without v2 the span is empty.
  if (v2) out.v2.resize(static_cast<size_t>(info.orig_files().blocks_in_piece2(lt::piece_index_t(piece))));
  if (v1) flags |= lt::disk_interface::v1_hash;
  disk_->async_hash(index, lt::piece_index_t(piece), lt::span<lt::sha256_hash>(out.v2), flags,
                    [&](lt::piece_index_t, const lt::sha1_hash& h, const lt::storage_error& e) {
                      out.v1 = h;
                      out.error = e;
                      done = true;
                    });
  EXPECT_TRUE(RunUntil([&] { return done; })) << "hash of piece " << piece;
  return out;
}

// Asks for the SHA-256 hash of one block; offset is in bytes from the start of the piece.
std::pair<lt::sha256_hash, lt::storage_error> DiskIORig::HashBlock(lt::storage_index_t index, int piece, int offset) {
  bool done = false;
  std::pair<lt::sha256_hash, lt::storage_error> out;
  disk_->async_hash2(index, lt::piece_index_t(piece), offset, {},
                     [&](lt::piece_index_t, const lt::sha256_hash& h, const lt::storage_error& e) {
                       out = {h, e};
                       done = true;
                     });
  EXPECT_TRUE(RunUntil([&] { return done; })) << "block hash of piece " << piece;
  return out;
}

std::pair<lt::status_t, lt::storage_error> DiskIORig::Check(lt::storage_index_t index) {
  bool done = false;
  std::pair<lt::status_t, lt::storage_error> out;
  disk_->async_check_files(index, nullptr, {}, [&](lt::status_t st, const lt::storage_error& e) {
    out = {st, e};
    done = true;
  });
  EXPECT_TRUE(RunUntil([&] { return done; })) << "check";
  return out;
}

// The handler reports no error, so a timeout is the one failure seen here.
void DiskIORig::Clear(lt::storage_index_t index, int piece) {
  bool done = false;
  disk_->async_clear_piece(index, lt::piece_index_t(piece), [&](lt::piece_index_t) { done = true; });
  EXPECT_TRUE(RunUntil([&] { return done; })) << "clear of piece " << piece;
}

void DiskIORig::Stop(lt::storage_index_t index) {
  bool done = false;
  disk_->async_stop_torrent(index, [&] { done = true; });
  EXPECT_TRUE(RunUntil([&] { return done; })) << "stop";
}

// The returned list is the one the back-end reports, not the one asked for, so a test can compare
// the two.
std::pair<lt::storage_error, std::vector<lt::download_priority_t>> DiskIORig::SetPriorities(
    lt::storage_index_t index, std::vector<lt::download_priority_t> priorities) {
  bool done = false;
  std::pair<lt::storage_error, std::vector<lt::download_priority_t>> out;
  disk_->async_set_file_priority(
      index, lt::aux::vector<lt::download_priority_t, lt::file_index_t>(std::move(priorities)),
      [&](const lt::storage_error& e, lt::aux::vector<lt::download_priority_t, lt::file_index_t> p) {
        out = {e, std::vector<lt::download_priority_t>(p.begin(), p.end())};
        done = true;
      });
  EXPECT_TRUE(RunUntil([&] { return done; })) << "file priorities";
  return out;
}

// The hook works on the shared state and not on the gate object. A rename marks itself as entered,
// then waits with no time limit, so a test must call Open() or the renaming thread stays blocked.
// The lock is released before the real rename runs.
detail::RenameFn RenameGate::Hook() {
  return [state = state_](const detail::StoreFile& file, const std::string& from, const std::string& to) {
    {
      std::unique_lock lock(state->mu);
      state->entered = true;
      state->cv.notify_all();
      state->cv.wait(lock, [&] { return state->open; });
    }
    return detail::ConfinedRename()(file, from, to);
  };
}

// Returns true at once if a rename has already arrived, because the flag stays set; false means
// the limit ran out.
bool RenameGate::WaitEntered(std::chrono::nanoseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->entered; });
}

// The gate stays open, so later renames pass without waiting.
void RenameGate::Open() {
  std::lock_guard lock(state_->mu);
  state_->open = true;
  state_->cv.notify_all();
}

// Computed from the rig's own content, without the back-end. The piece is cut to piece_size2,
// which leaves out padding after the end of a file, and the last block is hashed at its real
// length: an extent of 40000 gives three hashes, the third over 7232 bytes.
std::vector<lt::sha256_hash> ExpectedBlockHashes(const TaskRig& rig, int piece) {
  const lt::file_storage& fs = rig.info().orig_files();
  const int extent = fs.piece_size2(lt::piece_index_t(piece));
  const std::string bytes = rig.PieceBytes(piece).substr(0, static_cast<size_t>(extent));
  std::vector<lt::sha256_hash> out;
  for (size_t off = 0; off < bytes.size(); off += lt::default_block_size) {
    const std::string block = bytes.substr(off, lt::default_block_size);
    out.push_back(lt::hasher256(block.data(), static_cast<int>(block.size())).final());
  }
  return out;
}

}  // namespace qorv::torrent::testing

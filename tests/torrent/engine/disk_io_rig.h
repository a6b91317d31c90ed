#pragma once
// Drives a TaskDiskIO directly, the way libtorrent's network thread does:
// the test thread makes the calls and then runs the io_context until the
// posted handlers it waits for have arrived (every wait has a time limit).
// Torrents are "opened" with the storage_params libtorrent would build
// from the task's torrent info. Single-threaded like the network thread;
// the rig owns the io_context and the disk back-end.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include "torrent/engine/engine.h"
#include "torrent/storage/task_fixture.h"

namespace qorv::torrent::testing {

inline constexpr std::chrono::seconds kDiskWait{10};

struct HashResult {
  lt::sha1_hash v1;
  std::vector<lt::sha256_hash> v2;
  lt::storage_error error;
};

struct ReadResult {
  std::string bytes;
  lt::storage_error error;
};

// An opened task storage registered and bound to a slot.
struct BoundTask {
  std::shared_ptr<TaskStorage> storage;
  std::shared_ptr<StorageRegistration> registration;
  lt::storage_index_t index{0};
  std::weak_ptr<void> torrent;  // the keep-alive given to new_torrent
};

class DiskIORig {
 public:
  explicit DiskIORig(lt::settings_pack settings = {}, std::shared_ptr<MetadataOnlyStorage> metadata = nullptr,
                     int64_t max_unverified_bytes = 0);
  ~DiskIORig();

  TaskDiskIO& disk() { return *disk_; }
  const std::shared_ptr<TaskStorageRegistry>& registry() const { return registry_; }
  lt::counters& counters() { return counters_; }

  // Opens, registers and binds the rig's task storage.
  BoundTask Bind(TaskRig& rig, TaskStorageOptions options = {});
  // What new_torrent returns for a torrent as libtorrent would open it;
  // `priorities` empty: every file at the default priority.
  lt::storage_index_t Open(const lt::torrent_info& info, const std::string& save_path,
                           std::vector<lt::download_priority_t> priorities = {},
                           std::shared_ptr<void> torrent = std::make_shared<int>(0));
  void Remove(lt::storage_index_t index);

  // Runs the handlers that are ready, without waiting.
  void Poll();
  // Runs the network loop until done() or kDiskWait; gives done().
  bool RunUntil(const std::function<bool()>& done, std::chrono::nanoseconds limit = kDiskWait);

  // Each call waits for its handler.
  lt::storage_error Write(lt::storage_index_t index, int piece, int start, std::string_view bytes);
  // Writes the piece block by block.
  lt::storage_error WritePiece(lt::storage_index_t index, int piece, std::string_view bytes);
  ReadResult Read(lt::storage_index_t index, int piece, int start, int length);
  HashResult Hash(lt::storage_index_t index, const lt::torrent_info& info, int piece, bool v1 = true,
                  bool v2 = true, lt::disk_job_flags_t flags = {});
  std::pair<lt::sha256_hash, lt::storage_error> HashBlock(lt::storage_index_t index, int piece, int offset);
  std::pair<lt::status_t, lt::storage_error> Check(lt::storage_index_t index);
  void Clear(lt::storage_index_t index, int piece);
  void Stop(lt::storage_index_t index);
  std::pair<lt::storage_error, std::vector<lt::download_priority_t>> SetPriorities(
      lt::storage_index_t index, std::vector<lt::download_priority_t> priorities);

 private:
  lt::io_context ioc_;
  lt::settings_pack settings_;
  lt::counters counters_;
  std::shared_ptr<TaskStorageRegistry> registry_ = TaskStorageRegistry::Create();
  std::unique_ptr<TaskDiskIO> disk_;
  std::map<int, lt::storage_holder> holders_;
};

// A rename hook for the task storage that holds every promotion and
// demotion (and with it the store's exclusive lock) until opened. Declare
// it after the DiskIORig: it opens when it goes away, before the rig joins
// its workers.
class RenameGate {
 public:
  ~RenameGate() { Open(); }
  detail::RenameFn Hook();
  // Waits until a rename is being held.
  bool WaitEntered(std::chrono::nanoseconds limit = kDiskWait);
  void Open();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The SHA-256 of every 16 KiB block of a piece's v2 extent, from the
// torrent's own bytes.
std::vector<lt::sha256_hash> ExpectedBlockHashes(const TaskRig& rig, int piece);

}  // namespace qorv::torrent::testing

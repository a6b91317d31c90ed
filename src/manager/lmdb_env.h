#pragma once
// A thin RAII layer over one LMDB environment: the single-file database
// (MDB_NOSUBDIR), its named databases ("buckets"), read and write
// transactions and cursors.
//
// Every commit is durable: the environment is never opened with the
// no-sync flags, so a committed write transaction is on disk before
// Commit returns. The memory map starts large and grows on demand: a write
// that hits MDB_MAP_FULL is aborted, the map is enlarged while no
// transaction of this process is open, and the whole write is run again.
//
// Threads: an LmdbEnv is shared by any number of threads. Each transaction
// belongs to the thread that began it and ends before the calling
// operation returns. resize_mu_ is held shared by every open transaction
// and exclusively while the map is resized; it is the innermost lock of the
// task database.

#include <lmdb.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qorv::manager::detail {

// An LMDB return code as an error value "<op>: <mdb_strerror>".
Error lmdbError(int rc, std::string_view op);

class LmdbEnv;

// One transaction; aborted by the destructor unless committed.
class LmdbTxn {
 public:
  LmdbTxn(const LmdbTxn&) = delete;
  LmdbTxn& operator=(const LmdbTxn&) = delete;
  ~LmdbTxn();

  // The named database, or nullopt when it was not opened.
  std::optional<MDB_dbi> Bucket(std::string_view name) const;

  // Gives the value of `key`, or nullopt when absent. The view is valid
  // until the transaction ends.
  Result<std::optional<std::string_view>> Get(MDB_dbi dbi, std::string_view key) const;
  Status Put(MDB_dbi dbi, std::string_view key, std::string_view value);
  // Deleting an absent key succeeds.
  Status Delete(MDB_dbi dbi, std::string_view key);
  // Calls fn for every key >= `from` (all keys when empty) in byte order
  // while fn returns true.
  Status Walk(MDB_dbi dbi, std::string_view from,
              const std::function<bool(std::string_view key, std::string_view value)>& fn) const;

  // The raw LMDB return code of the last failed call (MDB_MAP_FULL tells
  // the environment to grow and retry).
  int LastCode() const { return last_rc_; }

 private:
  friend class LmdbEnv;
  LmdbTxn(LmdbEnv* env, MDB_txn* txn, std::shared_lock<std::shared_mutex> resize_lock);
  Status check(int rc, std::string_view op) const;
  Status commit();

  LmdbEnv* env_;
  MDB_txn* txn_;
  std::shared_lock<std::shared_mutex> resize_lock_;
  mutable int last_rc_ = 0;
};

class LmdbEnv {
 public:
  // The map the file starts with; LMDB files grow only as pages are used,
  // so a large map costs address space, not disk.
  static constexpr size_t kInitialMapSize = size_t{1} << 30;  // 1 GiB
  // Growth is doubling, bounded so a runaway writer cannot map the world.
  static constexpr size_t kMaxMapSize = size_t{1} << 40;  // 1 TiB

  // Opens (or creates) the single file `path` with `mode`, room for
  // `max_buckets` named databases and a map of `map_size` bytes (tests
  // shrink it to exercise growth). The error is mdb_env_open's.
  static Result<std::unique_ptr<LmdbEnv>> Open(const std::string& path, mode_t mode,
                                               unsigned max_buckets,
                                               size_t map_size = kInitialMapSize);

  // Opens the named databases, creating the missing ones in the given
  // order, in one write transaction. Call once, before other threads use
  // the environment.
  Status CreateBuckets(const std::vector<std::string>& names);

  ~LmdbEnv();
  LmdbEnv(const LmdbEnv&) = delete;
  LmdbEnv& operator=(const LmdbEnv&) = delete;

  // Runs `body` in a read transaction.
  Status View(const std::function<Status(LmdbTxn&)>& body);
  // Runs `body` in a write transaction and commits it when body succeeds.
  // On MDB_MAP_FULL the transaction is dropped, the map grows and body runs
  // again from the start in a fresh transaction, so body must derive all it
  // writes from its inputs.
  Status Update(const std::function<Status(LmdbTxn&)>& body);

  size_t MapSize() const;

 private:
  friend class LmdbTxn;
  LmdbEnv() = default;
  Result<std::unique_ptr<LmdbTxn>> begin(bool read_only);
  Status grow(size_t seen_size);
  size_t mapSizeLocked() const;
  Status adoptResize();

  // Set at open.
  MDB_env* env_ = nullptr;
  std::map<std::string, MDB_dbi, std::less<>> dbis_;

  mutable std::shared_mutex resize_mu_;
};

}  // namespace qorv::manager::detail

#pragma once
// SnapshotCell: the current immutable snapshot of a rule set, swapped as a
// whole. A load copies the pointer under a mutex held for one reference
// count increment; a store swaps it and drops the old snapshot after the
// mutex is released, so a reader never waits for a rule set to be built
// or freed. (std::atomic<std::shared_ptr> of libstdc++ 12 guards itself
// with a lock bit that ThreadSanitizer cannot see; this cell is just as
// short and checkable.) Thread-safe.

#include <memory>
#include <mutex>
#include <utility>

namespace qorv::torrent::detail {

template <class T>
class SnapshotCell {
 public:
  explicit SnapshotCell(std::shared_ptr<const T> value) : value_(std::move(value)) {}
  SnapshotCell(const SnapshotCell&) = delete;
  SnapshotCell& operator=(const SnapshotCell&) = delete;

  std::shared_ptr<const T> Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  void Store(std::shared_ptr<const T> value) {
    std::shared_ptr<const T> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(value_, std::move(value));
    }
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;  // guarded by mu_
};

}  // namespace qorv::torrent::detail

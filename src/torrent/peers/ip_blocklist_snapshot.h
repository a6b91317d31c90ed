#pragma once
// IPBlocklistSnapshot: one installed state of the IP blocklist
// (ip_blocklist.h), its merged ranges and figures. Filled only by the
// loader and the holder (detail/ip_blocklist_snapshot_builder.h); once
// installed it is immutable except its hit counter, and every method may
// be called from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <libtorrent/ip_filter.hpp>

#include "base/clock.h"
#include "torrent/peers/detail/ip_blocklist_parse.h"

namespace qorv::torrent {

struct IPBlocklistRange {
  BlocklistAddress first{};
  BlocklistAddress last{};
  std::string description;
  bool operator==(const IPBlocklistRange&) const = default;
};

// One installed state of the list. Immutable once made, except its hit
// counter.
class IPBlocklistSnapshot {
 public:
  // A merged range: sorted, no two overlap.
  struct Entry {
    BlocklistAddress first;
    BlocklistAddress last;
  };

  size_t RuleCount() const { return table_->ranges.size(); }
  const std::string& ConfiguredPath() const { return configured_path_; }
  int64_t SourceSize() const { return source_size_; }
  WallTime LoadedAt() const { return loaded_at_; }
  const std::string& LoadError() const { return load_error_; }
  uint64_t Hits() const { return hits_.load(std::memory_order_relaxed); }
  // Configured but not loaded: every address counts as blocked.
  bool Unavailable() const { return !configured_path_.empty() && !load_error_.empty(); }

  // The i-th merged range, i < RuleCount() (for the engine filter).
  Entry EntryAt(size_t i) const { return {table_->ranges[i].first, table_->ranges[i].last}; }
  // The range holding `a`, without counting.
  std::optional<IPBlocklistRange> Find(const BlocklistAddress& a) const;

  // The engine's form with no exemptions (ToIPFilter's rules), built on
  // the first call and then shared by every engine and inspector session
  // of this snapshot: a million ranges take a second or two to build, a
  // copy a few tens of milliseconds. Any thread; a second caller waits for
  // the first build.
  std::shared_ptr<const libtorrent::ip_filter> EngineFilter() const;

 private:
  friend class IPBlocklist;
  friend struct IPBlocklistSnapshotBuilder;
  IPBlocklistSnapshot() = default;

  // The merged ranges, shared by every install of one loaded file.
  struct Table {
    std::vector<detail::PackedRange> ranges;
    std::string descriptions;  // the ranges' description texts
  };
  std::shared_ptr<const Table> table_ = std::make_shared<const Table>();
  std::string configured_path_;
  int64_t source_size_ = 0;
  WallTime loaded_at_{};
  std::string load_error_;
  mutable std::atomic<uint64_t> hits_{0};
  mutable std::once_flag filter_once_;
  mutable std::shared_ptr<const libtorrent::ip_filter> filter_;  // set once, under filter_once_
};
using IPBlocklistSnapshotPtr = std::shared_ptr<const IPBlocklistSnapshot>;

}  // namespace qorv::torrent

#pragma once
// Fills IPBlocklistSnapshot objects: used by the loader and the holder only.

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "torrent/peers/ip_blocklist_snapshot.h"

namespace qorv::torrent {

// Makes snapshots; the only code that fills one.
struct IPBlocklistSnapshotBuilder {
  static std::shared_ptr<IPBlocklistSnapshot> New() {
    return std::shared_ptr<IPBlocklistSnapshot>(new IPBlocklistSnapshot());
  }
  static void SetRanges(IPBlocklistSnapshot& s, std::vector<detail::PackedRange> ranges,
                        std::string descriptions) {
    s.table_ = std::make_shared<const IPBlocklistSnapshot::Table>(
        IPBlocklistSnapshot::Table{std::move(ranges), std::move(descriptions)});
  }
  // A fresh install of `from`: the same ranges and figures, hits at zero.
  static std::shared_ptr<IPBlocklistSnapshot> Reinstall(const IPBlocklistSnapshot& from) {
    auto s = New();
    s->table_ = from.table_;
    Describe(*s, from.configured_path_, from.source_size_, from.loaded_at_, from.load_error_);
    return s;
  }
  static void Describe(IPBlocklistSnapshot& s, std::string path, int64_t size, WallTime at,
                       std::string error) {
    s.configured_path_ = std::move(path);
    s.source_size_ = size;
    s.loaded_at_ = at;
    s.load_error_ = std::move(error);
  }
};

}  // namespace qorv::torrent

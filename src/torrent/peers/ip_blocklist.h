#pragma once
// The IP blocklist: peer address ranges the user keeps away from every
// engine client, loaded from one text file.
//
// IPBlocklist is a holder of one immutable IPBlocklistSnapshot
// (ip_blocklist_snapshot.h) behind an atomically swapped pointer; every
// change installs a whole new snapshot, so a reader always sees one
// consistent state and its hit count starts at zero. The holder is in one
// of three states:
//   - off:         no configured path; nothing matches;
//   - loaded:      a path and no load error; the ranges match;
//   - unavailable: a path and a load error (SetUnavailable); every address
//                  matches and ReadyFor fails, so no engine client is built
//                  while a configured list cannot be used (fail-closed).
// PrepareIPBlocklist reads a file without touching any holder, so callers
// parse outside their locks and install the result with Replace.
//
// Threads: every method of IPBlocklist may be called from any thread.
// Lookup, NumRanges, Stats, ReadyFor and Current load the snapshot pointer
// once and never wait for a load or an install; Replace and SetUnavailable
// swap the pointer in one step and then call the change listeners.
//
// The engine applies the list as an lt::ip_filter (ToIPFilter) pushed to
// every session whenever the snapshot changes, and counts each peer that
// filter refuses by calling Lookup with the peer's address. The filter is
// built once per snapshot (EngineFilter) and copied into each session.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <libtorrent/ip_filter.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "torrent/peers/detail/snapshot_cell.h"
#include "torrent/peers/ip_blocklist_snapshot.h"

namespace qorv::torrent {

// The file's limits.
inline constexpr int64_t kMaxIPBlocklistFileBytes = 64LL << 20;  // 67,108,864
inline constexpr size_t kMaxIPBlocklistLineBytes = 1 << 20;      // a line with its end
inline constexpr size_t kMaxIPBlocklistRanges = 1'000'000;       // counted before merging

// What a lookup finds while a configured list is unavailable.
inline constexpr std::string_view kUnavailableRangeDescription = "BT IP blocklist unavailable";

// The figures the UI shows; JSON keys in ToJson.
struct IPBlocklistStats {
  bool Enabled = false;  // a path is configured
  bool Loaded = false;   // configured and loaded without error
  std::string ConfiguredPath;
  int64_t RuleCount = 0;  // merged ranges
  uint64_t HitCount = 0;
  int64_t SourceSize = 0;
  std::string LoadedAt;  // RFC 3339 UTC, nanoseconds; empty when never loaded
  std::string LastError;
  bool operator==(const IPBlocklistStats&) const = default;
};
// {"enabled","loaded","configured_path"?,"rule_count","hit_count",
//  "source_size","loaded_at"?,"last_error"?}: empty texts are left out.
Json ToJson(const IPBlocklistStats& s);

// A loaded snapshot that is not installed yet.
struct PreparedIPBlocklist {
  IPBlocklistSnapshotPtr snapshot;
};

// Loads and parses the file at `path` (trimmed; made absolute against the
// working directory and cleaned). An empty path gives, without error, a
// list with no rules and no path: installing it switches the blocklist
// off. All or nothing: any failure returns its error and nothing of the
// file. `clock` stamps the load time.
Result<PreparedIPBlocklist> PrepareIPBlocklist(std::string_view path, const Clock& clock);
Result<PreparedIPBlocklist> PrepareIPBlocklist(std::string_view path);

// The path as the list records it: trimmed, empty stays empty, otherwise
// absolute and lexically cleaned (links are not resolved).
Result<std::string> canonicalIPBlocklistPath(std::string_view path);

class IPBlocklist {
 public:
  // Called after every install with the new snapshot, on the installing
  // thread, one call at a time (so the last call always carries the newest
  // snapshot). Installers may hold their own locks (the manager's
  // BitTorrent-configuration lock), so a listener only hands the snapshot
  // on (building the engine filter of a million ranges takes a second or
  // two); it must not install or add or remove listeners from the call.
  using ChangeListener = std::function<void(const IPBlocklistSnapshotPtr&)>;

  // Off: no rules, no path, no error.
  IPBlocklist();
  IPBlocklist(const IPBlocklist&) = delete;
  IPBlocklist& operator=(const IPBlocklist&) = delete;

  // Installs a prepared snapshot (off or loaded). Nothing for an empty one.
  void Replace(const PreparedIPBlocklist& prepared);
  // Records that the list configured at `path` could not be loaded: no
  // rules, the canonical path, the error's text. When the path itself
  // cannot be made canonical, the trimmed path and both errors' texts (the
  // given one first, one per line). Nothing for an empty error.
  void SetUnavailable(std::string_view path, const Error& load_error);

  // Success only when the current snapshot belongs to `path` (compared in
  // canonical form; an empty path matches an unconfigured list) and loaded
  // without error.
  Status ReadyFor(std::string_view path) const;

  // The range holding `address` (4 or 16 bytes; any other length is never
  // found), counted as a hit. While unavailable every address is found, as
  // the one-address range described kUnavailableRangeDescription.
  std::optional<IPBlocklistRange> Lookup(std::span<const uint8_t> address) const;
  std::optional<IPBlocklistRange> Lookup(const boost::asio::ip::address& address) const;

  int NumRanges() const;
  IPBlocklistStats Stats() const;
  IPBlocklistSnapshotPtr Current() const { return current_.Load(); }

  int AddChangeListener(ChangeListener listener);
  void RemoveChangeListener(int id);

 private:
  void install(IPBlocklistSnapshotPtr next);

  detail::SnapshotCell<IPBlocklistSnapshot> current_;

  // ---- guarded by listeners_mu_, which also orders the notifications ----
  std::mutex listeners_mu_;
  std::vector<std::pair<int, ChangeListener>> listeners_;
  int next_listener_id_ = 1;
};

// The engine's form of a snapshot: every merged range blocked in both the
// IPv4 and the IPv6 table (an IPv4 range also as its IPv4-mapped IPv6 form,
// and the IPv4-mapped part of an IPv6 range also in the IPv4 table), so a
// peer is refused however the engine holds its address. An unavailable
// snapshot blocks every address. The `always_allowed` addresses (the local
// web-seed gateway) are allowed in both forms whatever the snapshot says.
libtorrent::ip_filter ToIPFilter(const IPBlocklistSnapshot& snapshot,
                                 std::span<const boost::asio::ip::address> always_allowed);

}  // namespace qorv::torrent

/*
 * Answers whether a peer address is blocked, and swaps the rules while lookups go on. Changes
 * build a fresh snapshot and pass through install, which stores it and notifies the listeners
 * under one mutex. Readers take the current snapshot once and work on that alone, so a swap in the
 * middle of a call cannot mix two lists. Hits are counted in the snapshot itself, which is why a
 * new one starts from zero.
 */
#include "torrent/peers/ip_blocklist.h"

#include <algorithm>

#include "base/quote.h"
#include "base/time_format.h"
#include "torrent/peers/detail/ip_blocklist_snapshot_builder.h"

namespace qorv::torrent {

Json ToJson(const IPBlocklistStats& s) {
  Json j = Json::object();
  j["enabled"] = s.Enabled;
  j["loaded"] = s.Loaded;
  if (!s.ConfiguredPath.empty()) j["configured_path"] = s.ConfiguredPath;
  j["rule_count"] = s.RuleCount;
  j["hit_count"] = s.HitCount;
  j["source_size"] = s.SourceSize;
  if (!s.LoadedAt.empty()) j["loaded_at"] = s.LoadedAt;
  if (!s.LastError.empty()) j["last_error"] = s.LastError;
  return j;
}

std::optional<IPBlocklistRange> IPBlocklistSnapshot::Find(const BlocklistAddress& a) const {
  // The last range starting at or below `a` is the only one that can hold it.
  const auto& ranges = table_->ranges;
  // Needs ranges that are sorted and do not overlap. With 10-20 and 30-40, looking up 35 steps
  // back to 30-40 and matches; 25 steps back to 10-20, whose end lies below it, so nothing is
  // found; 5 has no range before it.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), a,
                             [](const BlocklistAddress& x, const detail::PackedRange& r) { return detail::addressLess(x, r.first); });
  if (it == ranges.begin()) return std::nullopt;
  --it;
  if (detail::addressLess(it->last, a)) return std::nullopt;
  return IPBlocklistRange{it->first, it->last, table_->descriptions.substr(it->desc_offset, it->desc_size)};
}

IPBlocklist::IPBlocklist() : current_(IPBlocklistSnapshotBuilder::New()) {}

// The lock spans both the swap and the calls, so two installers cannot deliver their snapshots in
// the wrong order. A listener that adds or removes listeners would lock the same mutex again on
// the same thread.
void IPBlocklist::install(IPBlocklistSnapshotPtr next) {
  std::lock_guard lock(listeners_mu_);
  current_.Store(next);
  for (const auto& [id, listener] : listeners_) listener(next);
}

void IPBlocklist::Replace(const PreparedIPBlocklist& prepared) {
  if (!prepared.snapshot) return;
  // Each install counts from zero, also when one prepared list is
  // installed twice; the ranges themselves are shared, not copied.
  install(IPBlocklistSnapshotBuilder::Reinstall(*prepared.snapshot));
}

// The old rules are not kept: the new snapshot has none and carries the error, which makes Lookup
// match every valid address.
void IPBlocklist::SetUnavailable(std::string_view path, const Error& load_error) {
  if (!load_error) return;
  auto snapshot = IPBlocklistSnapshotBuilder::New();
  auto canonical = canonicalIPBlocklistPath(path);
  if (canonical) {
    IPBlocklistSnapshotBuilder::Describe(*snapshot, *canonical, 0, WallTime{}, load_error.Message());
  } else {
    // The path is still recorded when it has no canonical form, so the stats can show which
    // setting failed.
    IPBlocklistSnapshotBuilder::Describe(*snapshot, std::string(TrimSpace(path)), 0, WallTime{},
                                         Error::Join({load_error, canonical.error()}).Message());
  }
  install(std::move(snapshot));
}

// The path is compared first, so an error left by a different path is reported as a mismatch and
// not as a load failure.
Status IPBlocklist::ReadyFor(std::string_view path) const {
  auto canonical = canonicalIPBlocklistPath(path);
  if (!canonical) return Fail(canonical.error());
  auto snapshot = Current();
  if (snapshot->ConfiguredPath() != *canonical) return Fail(Errorf("BT IP blocklist 设置与已加载规则不一致"));
  if (!snapshot->LoadError().empty()) return Fail(Errorf("BT IP blocklist 加载失败: {}", snapshot->LoadError()));
  return Ok();
}

std::optional<IPBlocklistRange> IPBlocklist::Lookup(std::span<const uint8_t> address) const {
  auto a = detail::normalizedBlocklistIP(address);
  if (!a) return std::nullopt;
  auto snapshot = Current();
  // Tested before Find, because an unavailable snapshot has no ranges and would otherwise let
  // every address through.
  if (snapshot->Unavailable()) {
    snapshot->hits_.fetch_add(1, std::memory_order_relaxed);
    return IPBlocklistRange{*a, *a, std::string(kUnavailableRangeDescription)};
  }
  auto found = snapshot->Find(*a);
  // Counted in the snapshot that gave the answer, even if another was installed meanwhile. Relaxed
  // order is enough, as no other data depends on the counter.
  if (found) snapshot->hits_.fetch_add(1, std::memory_order_relaxed);
  return found;
}

// Passes on the 4 or 16 raw bytes, so both overloads share the same normalization and counting.
std::optional<IPBlocklistRange> IPBlocklist::Lookup(const boost::asio::ip::address& address) const {
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    return Lookup(std::span<const uint8_t>(b.data(), b.size()));
  }
  auto b = address.to_v6().to_bytes();
  return Lookup(std::span<const uint8_t>(b.data(), b.size()));
}

int IPBlocklist::NumRanges() const { return static_cast<int>(Current()->RuleCount()); }

// All figures come from one snapshot, though lookups may still raise its hit count during the
// call.
IPBlocklistStats IPBlocklist::Stats() const {
  auto snapshot = Current();
  IPBlocklistStats s;
  s.Enabled = !snapshot->ConfiguredPath().empty();
  // An unconfigured list has no error either, so Enabled must be part of the test.
  s.Loaded = s.Enabled && snapshot->LoadError().empty();
  s.ConfiguredPath = snapshot->ConfiguredPath();
  s.RuleCount = static_cast<int64_t>(snapshot->RuleCount());
  s.HitCount = snapshot->Hits();
  s.SourceSize = snapshot->SourceSize();
  // A zero time means nothing was loaded, and LoadedAt stays empty so that ToJson leaves it out.
  if (!IsZeroTime(snapshot->LoadedAt())) s.LoadedAt = FormatRFC3339NanoUTC(snapshot->LoadedAt());
  s.LastError = snapshot->LoadError();
  return s;
}

// Ids count up and are not reused after a removal. The new listener is not called with the current
// snapshot; it hears of the next install.
int IPBlocklist::AddChangeListener(ChangeListener listener) {
  std::lock_guard lock(listeners_mu_);
  const int id = next_listener_id_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

// Waits for notifications in progress, so the listener is not called again once this returns. An
// unknown id changes nothing.
void IPBlocklist::RemoveChangeListener(int id) {
  std::lock_guard lock(listeners_mu_);
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

}  // namespace qorv::torrent

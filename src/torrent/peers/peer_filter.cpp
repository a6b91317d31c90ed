/*
 * Peer events and rule changes meet here: each event updates the connection's record under mu_ and
 * matches it against the current rule snapshot, and the first match is marked and counted. A rule
 * change works the other way round, storing a new snapshot and then running it over the records
 * already held. Settings text is normalised once, when a snapshot is built, so matching only
 * compares prepared values. Both sides of an IP comparison pass through the same unmapping, and
 * both sides of a client-name comparison through the same folding. Hit counts belong to the
 * snapshot, while blocked marks belong to the connection and outlive it.
 */
#include "torrent/peers/peer_filter.h"

#include <unordered_set>

#include "base/quote.h"
#include "config/bt_list_helpers.h"

namespace qorv::torrent {

namespace {

namespace ip = boost::asio::ip;

ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// Trimmed, blanks and repeats dropped, order kept; `fold` lower-cases each
// entry first.
std::vector<std::string> normalizeStrings(const std::vector<std::string>& items, bool fold) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& item : items) {
    std::string s(TrimSpace(item));
    if (fold) s = config::foldLowerUnicode(s);
    // Blanks must go: an empty prefix or keyword would match every non-empty peer ID or client
    // name. Repeats are judged after folding, so " Foo " and "foo" leave one keyword when `fold`
    // is set but stay two entries when it is not.
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

Json ToJson(const PeerFilterStats& s) {
  Json j = Json::object();
  j["enabled"] = s.Enabled;
  j["peer_id_rule_count"] = s.PeerIDRuleCount;
  j["client_name_rule_count"] = s.ClientNameRuleCount;
  j["ip_rule_count"] = s.IPRuleCount;
  j["active_connection_count"] = s.ActiveConnectionCount;
  j["peer_id_hit_count"] = s.PeerIDHitCount;
  j["client_name_hit_count"] = s.ClientNameHitCount;
  j["ip_hit_count"] = s.IPHitCount;
  j["hit_count"] = s.HitCount;
  j["warning"] = s.Warning;
  return j;
}

PeerFilterRules::PeerFilterRules(const std::vector<std::string>& peer_id_prefixes,
                                 const std::vector<std::string>& client_names, const std::vector<std::string>& ips)
    : peer_id_prefixes_(normalizeStrings(peer_id_prefixes, false)),
      client_names_(normalizeStrings(client_names, true)) {
  for (const auto& item : ips) {
    std::string text(TrimSpace(item));
    const size_t zone = text.find('%');
    boost::system::error_code ec;
    // Text that does not parse is dropped without an error, so one bad entry does not cost the
    // user the rest of the list.
    if (zone == std::string::npos) {
      ip::address a = ip::make_address(text, ec);
      if (!ec) ips_.insert(unmapped(a));
      continue;
    }
    // Parsed without its zone: the engine's scope lookup would turn an
    // unknown interface name into "no zone", and such a rule must not match.
    ip::address_v6 a = ip::make_address_v6(text.substr(0, zone), ec);
    // The zone must have at least one character: "fe80::1%eth0" is kept, "fe80::1%" is dropped.
    // The address part is rewritten canonically, so two spellings of the same address with the
    // same zone count as one rule.
    if (!ec && zone + 1 < text.size()) zoned_ips_.insert(a.to_string() + text.substr(zone));
  }
}

PeerFilterMatch PeerFilterRules::Match(const ip::address& address, std::string_view peer_id,
                                       std::string_view client_name) const {
  if (!address.is_unspecified() && ips_.count(unmapped(address)) > 0) return PeerFilterMatch::kIP;
  if (!peer_id.empty()) {
    for (const auto& prefix : peer_id_prefixes_) {
      if (peer_id.starts_with(prefix)) return PeerFilterMatch::kPeerID;
    }
  }
  if (!client_name.empty() && !client_names_.empty()) {
    // The keywords are folded already, so the name is folded the same way, once for all of them. A
    // keyword may stand anywhere in it: "foo" matches "MyFoo 1.2".
    const std::string lower = config::foldLowerUnicode(client_name);
    for (const auto& keyword : client_names_) {
      if (lower.find(keyword) != std::string::npos) return PeerFilterMatch::kClientName;
    }
  }
  return PeerFilterMatch::kNone;
}

// Const because snapshots are shared as pointers to const; the counters are mutable atomics.
// Relaxed order is enough, since no other data is published through them.
void PeerFilterRules::Count(PeerFilterMatch m) const {
  switch (m) {
    case PeerFilterMatch::kIP: ip_hits_.fetch_add(1, std::memory_order_relaxed); break;
    case PeerFilterMatch::kPeerID: peer_id_hits_.fetch_add(1, std::memory_order_relaxed); break;
    case PeerFilterMatch::kClientName: client_name_hits_.fetch_add(1, std::memory_order_relaxed); break;
    case PeerFilterMatch::kNone: break;
  }
}

uint64_t PeerFilterRules::Hits(PeerFilterMatch m) const {
  switch (m) {
    case PeerFilterMatch::kIP: return ip_hits_.load(std::memory_order_relaxed);
    case PeerFilterMatch::kPeerID: return peer_id_hits_.load(std::memory_order_relaxed);
    case PeerFilterMatch::kClientName: return client_name_hits_.load(std::memory_order_relaxed);
    case PeerFilterMatch::kNone: break;
  }
  return 0;
}

PeerFilter::PeerFilter(const std::vector<std::string>& peer_id_prefixes, const std::vector<std::string>& client_names,
                       const std::vector<std::string>& ips, CloseFn close)
    : close_(std::move(close)),
      rules_(std::make_shared<const PeerFilterRules>(peer_id_prefixes, client_names, ips)) {}

void PeerFilter::Replace(const std::vector<std::string>& peer_id_prefixes,
                         const std::vector<std::string>& client_names) {
  ReplaceWithIPs(peer_id_prefixes, client_names, {});
}

void PeerFilter::ReplaceWithIPs(const std::vector<std::string>& peer_id_prefixes,
                                const std::vector<std::string>& client_names, const std::vector<std::string>& ips) {
  auto next = std::make_shared<const PeerFilterRules>(peer_id_prefixes, client_names, ips);
  // Stored before the re-check takes the lock: an event that takes the lock
  // later sees the new rules, one that held it earlier left its record for
  // the re-check.
  rules_.Store(std::move(next));
  // Ids are gathered first and closed after the lock is released, because a callback that came
  // back into the filter, for instance through OnConnectionClosed, would deadlock on mu_.
  std::vector<PeerConnectionId> matched;
  {
    std::lock_guard lock(mu_);
    // The rules current now, not necessarily `next`: when two changes race,
    // the one that re-checks last must not block by rules already replaced.
    const auto current = rules();
    for (auto& [id, c] : connections_) {
      // A record blocked earlier keeps its old mark, even if the new rules would let it through,
      // and adds nothing to the new snapshot's counts.
      if (c.blocked == PeerFilterMatch::kNone && markBlockedLocked(c, *current) != PeerFilterMatch::kNone) {
        matched.push_back(id);
      }
    }
    // Raised after the marks and still under the lock, so a thread that sees the new number and
    // then asks Blocked finds the marks in place.
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  if (!close_) return;
  // The lock is free by now, so an id may belong to a connection that has closed since it was
  // gathered.
  for (PeerConnectionId id : matched) close_(id);
}

PeerFilterMatch PeerFilter::markBlockedLocked(Connection& c, const PeerFilterRules& rules) {
  PeerFilterMatch m = rules.Match(c.ip, c.peer_id, c.client_name);
  if (m == PeerFilterMatch::kNone) return m;
  c.blocked = m;
  // Counted on the snapshot that matched, which the caller holds, so a concurrent rule change
  // cannot move this hit to the new counters.
  rules.Count(m);
  return m;
}

PeerFilter::Connection& PeerFilter::recordLocked(PeerConnectionId conn, const ip::address& remote) {
  // Makes an empty record if the id is unknown, so a handshake event works without an earlier
  // OnConnectionAdded. A known address is kept; `remote` only fills a missing one.
  Connection& c = connections_[conn];
  if (c.ip.is_unspecified()) c.ip = unmapped(remote);
  return c;
}

PeerFilterMatch PeerFilter::OnConnectionAdded(PeerConnectionId conn, const ip::address& remote,
                                              std::string_view peer_id) {
  std::lock_guard lock(mu_);
  Connection& c = connections_[conn];
  // Overwrites the whole record, so a reused id does not inherit the peer ID, client name or block
  // of the connection before it.
  c = Connection{std::string(peer_id), {}, unmapped(remote), PeerFilterMatch::kNone};
  return markBlockedLocked(c, *rules());
}

PeerFilterMatch PeerFilter::OnHandshake(PeerConnectionId conn, const ip::address& remote, std::string_view peer_id) {
  std::lock_guard lock(mu_);
  Connection& c = recordLocked(conn, remote);
  c.peer_id.assign(peer_id);
  // The new peer ID is stored even for a blocked record, but the first match stands and is not
  // counted again.
  if (c.blocked != PeerFilterMatch::kNone) return c.blocked;
  return markBlockedLocked(c, *rules());
}

PeerFilterMatch PeerFilter::OnExtensionHandshake(PeerConnectionId conn, const ip::address& remote,
                                                 std::string_view client_version) {
  std::lock_guard lock(mu_);
  Connection& c = recordLocked(conn, remote);
  c.client_name.assign(client_version);
  if (c.blocked != PeerFilterMatch::kNone) return c.blocked;
  return markBlockedLocked(c, *rules());
}

void PeerFilter::OnConnectionClosed(PeerConnectionId conn) {
  std::lock_guard lock(mu_);
  connections_.erase(conn);
}

PeerFilterMatch PeerFilter::Blocked(PeerConnectionId conn) const {
  std::lock_guard lock(mu_);
  auto it = connections_.find(conn);
  return it == connections_.end() ? PeerFilterMatch::kNone : it->second.blocked;
}

PeerFilterStats PeerFilter::Stats() const {
  // Rule counts and hits come from this one snapshot, so a change during the call cannot mix two
  // rule sets.
  auto r = rules();
  PeerFilterStats s;
  s.PeerIDRuleCount = static_cast<int>(r->PeerIDPrefixes().size());
  s.ClientNameRuleCount = static_cast<int>(r->ClientNameKeywords().size());
  s.IPRuleCount = r->IPRuleCount();
  s.Enabled = s.PeerIDRuleCount + s.ClientNameRuleCount + s.IPRuleCount > 0;
  {
    std::lock_guard lock(mu_);
    s.ActiveConnectionCount = static_cast<int>(connections_.size());
  }
  s.PeerIDHitCount = r->Hits(PeerFilterMatch::kPeerID);
  s.ClientNameHitCount = r->Hits(PeerFilterMatch::kClientName);
  s.IPHitCount = r->Hits(PeerFilterMatch::kIP);
  // Summed from the values just read, so the total agrees with the three parts even while hits are
  // being added.
  s.HitCount = s.PeerIDHitCount + s.ClientNameHitCount + s.IPHitCount;
  s.Warning = std::string(kPeerFilterWarning);
  return s;
}

}  // namespace qorv::torrent

#pragma once
// The peer filter: refuses peers by the user's manual rules (exact remote
// IP addresses, peer-ID prefixes, client-name keywords of the BEP 10
// extended handshake). One filter watches every peer connection of the
// process, of every engine client and inspector.
//
// The rules are an immutable snapshot behind an atomically swapped pointer,
// with the match counters inside it, so replacing the rules starts every
// count at zero. The filter keeps a record per live connection; a record
// that matched once is blocked for good and counted once.
//
// Engine use (the session plugin, on the engine's network thread): each
// On* call gives the rule kind that blocks the connection (kNone: keep it),
// and the plugin closes a blocked connection itself, where the engine
// allows it. A rule change re-checks every live connection at once: it
// marks the matches, bumps RulesGeneration and calls the close callback for
// each of them (outside the filter's lock); a plugin that cannot be called
// from that thread polls RulesGeneration on its tick and asks Blocked.
//
// Threads: every method may be called from any thread. The rule snapshot is
// read with one pointer load (detail::SnapshotCell); one mutex guards the connection records and is
// held only for map work and matching, never while calling out.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/json.h"
#include "torrent/peers/detail/snapshot_cell.h"
#include "torrent/peers/peer_connection.h"

namespace qorv::torrent {

enum class PeerFilterMatch { kNone, kIP, kPeerID, kClientName };

inline constexpr std::string_view kPeerFilterWarning =
    "手动 IP 规则按远端地址精确匹配；节点 ID 和客户端名称可能被伪造、缺失或变化，品牌过滤可能误判";

struct PeerFilterStats {
  bool Enabled = false;  // at least one rule of any kind
  int PeerIDRuleCount = 0;
  int ClientNameRuleCount = 0;
  int IPRuleCount = 0;            // distinct valid IP rules
  int ActiveConnectionCount = 0;  // recorded connections, blocked ones included
  uint64_t PeerIDHitCount = 0;
  uint64_t ClientNameHitCount = 0;
  uint64_t IPHitCount = 0;
  uint64_t HitCount = 0;  // the sum of the three
  std::string Warning;    // kPeerFilterWarning
  bool operator==(const PeerFilterStats&) const = default;
};
// {"enabled","peer_id_rule_count","client_name_rule_count","ip_rule_count",
//  "active_connection_count","peer_id_hit_count","client_name_hit_count",
//  "ip_hit_count","hit_count","warning"}.
Json ToJson(const PeerFilterStats& s);

// One rule set. Immutable once made, except its counters.
class PeerFilterRules {
 public:
  // Normalises the settings lists: entries trimmed, blanks and repeats
  // dropped (client-name keywords lower-cased first), IP entries that are
  // no address skipped, IPv4-mapped IPv6 addresses held as IPv4.
  PeerFilterRules(const std::vector<std::string>& peer_id_prefixes,
                  const std::vector<std::string>& client_names, const std::vector<std::string>& ips);

  // The first rule that matches, checked in the order IP, peer-ID prefix,
  // client-name keyword. An unspecified `ip` or an empty text never matches.
  PeerFilterMatch Match(const boost::asio::ip::address& ip, std::string_view peer_id,
                        std::string_view client_name) const;
  void Count(PeerFilterMatch m) const;

  const std::vector<std::string>& PeerIDPrefixes() const { return peer_id_prefixes_; }
  const std::vector<std::string>& ClientNameKeywords() const { return client_names_; }
  int IPRuleCount() const { return static_cast<int>(ips_.size() + zoned_ips_.size()); }
  uint64_t Hits(PeerFilterMatch m) const;

 private:
  std::vector<std::string> peer_id_prefixes_;  // compared byte for byte
  std::vector<std::string> client_names_;      // lower case
  std::set<boost::asio::ip::address> ips_;     // unmapped, without zone
  // Rules written with a zone: valid and counted, but a connection's
  // address never carries a zone, so they never match.
  std::set<std::string> zoned_ips_;
  mutable std::atomic<uint64_t> ip_hits_{0};
  mutable std::atomic<uint64_t> peer_id_hits_{0};
  mutable std::atomic<uint64_t> client_name_hits_{0};
};

class PeerFilter {
 public:
  // Closes a connection; called for connections that a rule change blocks.
  using CloseFn = std::function<void(PeerConnectionId)>;

  PeerFilter(const std::vector<std::string>& peer_id_prefixes, const std::vector<std::string>& client_names,
             const std::vector<std::string>& ips, CloseFn close = nullptr);
  PeerFilter(const PeerFilter&) = delete;
  PeerFilter& operator=(const PeerFilter&) = delete;

  // Installs new rules and re-checks every live connection not yet blocked
  // (see the top of this file).
  void ReplaceWithIPs(const std::vector<std::string>& peer_id_prefixes,
                      const std::vector<std::string>& client_names, const std::vector<std::string>& ips);
  // The same with no IP rules.
  void Replace(const std::vector<std::string>& peer_id_prefixes, const std::vector<std::string>& client_names);

  // ---- engine events ----
  // A new connection: records it (replacing any earlier record of the id)
  // and checks it. `peer_id` is empty while the handshake has not come.
  PeerFilterMatch OnConnectionAdded(PeerConnectionId conn, const boost::asio::ip::address& remote,
                                    std::string_view peer_id = {});
  // The BitTorrent handshake gave the remote peer ID.
  PeerFilterMatch OnHandshake(PeerConnectionId conn, const boost::asio::ip::address& remote,
                              std::string_view peer_id);
  // The extended handshake gave the client's name and version ("v").
  PeerFilterMatch OnExtensionHandshake(PeerConnectionId conn, const boost::asio::ip::address& remote,
                                       std::string_view client_version);
  void OnConnectionClosed(PeerConnectionId conn);

  // What blocks a recorded connection (kNone for an allowed or unknown one).
  PeerFilterMatch Blocked(PeerConnectionId conn) const;
  // Raised by every rule change, after its re-check has marked the matches.
  uint64_t RulesGeneration() const { return generation_.load(std::memory_order_acquire); }

  PeerFilterStats Stats() const;

 private:
  struct Connection {
    std::string peer_id;      // raw bytes; empty until known
    std::string client_name;  // as received; empty until known
    boost::asio::ip::address ip;  // unmapped; unspecified when unknown
    PeerFilterMatch blocked = PeerFilterMatch::kNone;
  };

  std::shared_ptr<const PeerFilterRules> rules() const { return rules_.Load(); }
  // Checks a record that is not blocked yet against `rules`; counts and
  // marks a match. Caller holds mu_.
  PeerFilterMatch markBlockedLocked(Connection& c, const PeerFilterRules& rules);
  // Finds or makes the record of `conn`. Caller holds mu_.
  Connection& recordLocked(PeerConnectionId conn, const boost::asio::ip::address& remote);

  // ---- set at construction ----
  const CloseFn close_;

  detail::SnapshotCell<PeerFilterRules> rules_;
  std::atomic<uint64_t> generation_{0};

  // ---- guarded by mu_ ----
  mutable std::mutex mu_;
  std::unordered_map<PeerConnectionId, Connection> connections_;
};

}  // namespace qorv::torrent

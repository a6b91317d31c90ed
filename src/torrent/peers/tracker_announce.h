#pragma once
// What one tracker announce sends and what it gives back, the same for
// HTTP, HTTPS and UDP (BEP 3, 7, 15, 23): the request record, the
// normalised answer and its peers. Plain values.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace qorv::torrent {

using Hash20 = std::array<unsigned char, 20>;

// BEP 15 numbering, used over HTTP too (by name).
enum class AnnounceEvent : int32_t { kNone = 0, kCompleted = 1, kStarted = 2, kStopped = 3 };

// "completed", "started", "stopped"; "" for kNone.
std::string_view AnnounceEventName(AnnounceEvent event);

struct AnnounceRequest {
  Hash20 info_hash{};  // v1, or the first 20 bytes of a v2-only torrent's hash
  Hash20 peer_id{};    // the engine client's announce peer id
  int64_t downloaded = 0;
  int64_t left = 0;  // negative: unknown (sent as the largest value over HTTP)
  int64_t uploaded = 0;
  AnnounceEvent event = AnnounceEvent::kNone;
  uint32_t ip = 0;  // always 0; never sent over HTTP
  int32_t key = 0;  // the announcer's key for this run
  int32_t numwant = 0;
  uint16_t port = 0;  // the engine client's listen port
};

// A peer as a tracker lists it, before validation: the raw 4 or 16 address
// bytes (empty when the tracker's text was not an IP address), the port as
// given and the peer id when the tracker sent one.
struct RawTrackerPeer {
  std::string address_bytes;
  int64_t port = 0;
  std::optional<std::string> peer_id;
};

// A peer for the engine, which adds it with its tracker source tag.
struct TrackerPeer {
  boost::asio::ip::tcp::endpoint endpoint;
  // The first 20 bytes of the tracker's peer id, zero-padded; none when the
  // tracker gave none.
  std::optional<Hash20> peer_id;

  bool operator==(const TrackerPeer&) const = default;
};

struct TrackerAnnounceResponse {
  int64_t interval_seconds = 0;      // 0 when absent
  int64_t min_interval_seconds = 0;  // 0 when absent; always 0 over UDP
  std::optional<int64_t> seeders;    // present only for counts >= 0
  std::optional<int64_t> leechers;
  std::vector<TrackerPeer> peers;
};

// A tracker count as an optional value: present only when >= 0.
std::optional<int64_t> NonNegativeTrackerCount(int64_t count);

// Validates and converts, in the tracker's order: peers without a valid
// IPv4 or IPv6 address or with port 0 (or outside 1..65535) are skipped,
// IPv4-mapped IPv6 addresses become IPv4, and a repeated address and port
// is skipped (the first occurrence wins).
std::vector<TrackerPeer> TrackerPeersToEngine(const std::vector<RawTrackerPeer>& peers);

}  // namespace qorv::torrent

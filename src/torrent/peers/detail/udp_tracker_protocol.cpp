/*
 * Translates between BEP 15 datagrams and the program's types. The encoders append fields in wire
 * order through put32 and put64, and the parsers read at fixed offsets through get32 and get64.
 * Those readers do no bounds checks, so each parser that uses them compares the packet's size
 * first. ParseUDPReplyHeader comes first on a reply, and its action tells the caller which of the
 * other parsers fits.
 */
#include "torrent/peers/detail/udp_tracker_protocol.h"

namespace qorv::torrent::detail {

namespace {

void put32(std::string& out, uint32_t v) {
  // Highest byte first: 0x01020304 is appended as 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}
void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v >> 32));
  put32(out, static_cast<uint32_t>(v));
}
// The caller guarantees that off + 4 bytes exist. The cast to unsigned char keeps a byte such as
// 0xFF from being sign-extended over the bytes already read.
uint32_t get32(std::string_view p, size_t off) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[off + i]);
  return v;
}
uint64_t get64(std::string_view p, size_t off) { return (uint64_t(get32(p, off)) << 32) | get32(p, off + 4); }

// An address of 4 or 16 bytes followed by a 2-byte port.
constexpr size_t kPeerV4 = 6;
constexpr size_t kPeerV6 = 18;

}  // namespace

std::string EncodeUDPConnect(uint32_t transaction_id) {
  std::string out;
  put64(out, kUDPTrackerProtocolID);
  put32(out, static_cast<uint32_t>(UDPTrackerAction::kConnect));
  put32(out, transaction_id);
  return out;
}

// The order of the appends is the wire format. The fixed integers take 58 bytes, which leaves 40
// of the 98 for the info hash and the peer id together.
std::string EncodeUDPAnnounce(uint64_t connection_id, uint32_t transaction_id, const AnnounceRequest& req) {
  std::string out;
  out.reserve(kUDPAnnounceRequestSize);
  put64(out, connection_id);
  put32(out, static_cast<uint32_t>(UDPTrackerAction::kAnnounce));
  put32(out, transaction_id);
  out.append(reinterpret_cast<const char*>(req.info_hash.data()), req.info_hash.size());
  out.append(reinterpret_cast<const char*>(req.peer_id.data()), req.peer_id.size());
  put64(out, static_cast<uint64_t>(req.downloaded));
  put64(out, static_cast<uint64_t>(req.left));
  put64(out, static_cast<uint64_t>(req.uploaded));
  put32(out, static_cast<uint32_t>(req.event));
  put32(out, req.ip);
  put32(out, static_cast<uint32_t>(req.key));
  put32(out, static_cast<uint32_t>(req.numwant));
  out += static_cast<char>(req.port >> 8);
  out += static_cast<char>(req.port & 0xff);
  return out;
}

std::optional<UDPReplyHeader> ParseUDPReplyHeader(std::string_view packet) {
  if (packet.size() < kUDPReplyHeaderSize) return std::nullopt;
  return UDPReplyHeader{get32(packet, 0), get32(packet, 4)};
}

// The connection id follows the 8 header bytes; the action is not checked here, so the caller must
// have matched it.
Result<uint64_t> ParseUDPConnectReply(std::string_view packet) {
  if (packet.size() < kUDPConnectReplySize) return Fail(Errorf("UDP Tracker connect 响应过短: {} 字节", packet.size()));
  return get64(packet, 8);
}

Result<TrackerAnnounceResponse> ParseUDPAnnounceReply(std::string_view packet, bool ipv6) {
  if (packet.size() < kUDPAnnounceReplyHeaderSize)
    return Fail(Errorf("UDP Tracker announce 响应过短: {} 字节", packet.size()));
  TrackerAnnounceResponse r;
  r.interval_seconds = static_cast<int32_t>(get32(packet, 8));
  r.leechers = NonNegativeTrackerCount(static_cast<int32_t>(get32(packet, 12)));
  r.seeders = NonNegativeTrackerCount(static_cast<int32_t>(get32(packet, 16)));
  const size_t entry = ipv6 ? kPeerV6 : kPeerV4;
  std::vector<RawTrackerPeer> raw;
  // A 32-byte IPv4 reply holds two peers, at offsets 20 and 26. A reply of exactly 20 bytes gives
  // an empty list.
  for (size_t off = kUDPAnnounceReplyHeaderSize; off + entry <= packet.size(); off += entry) {
    auto hi = static_cast<unsigned char>(packet[off + entry - 2]);
    auto lo = static_cast<unsigned char>(packet[off + entry - 1]);
    // The port is the entry's last two bytes, high byte first: 0x1A 0xE1 gives 6881. The address
    // stays in raw bytes.
    raw.push_back(RawTrackerPeer{std::string(packet.substr(off, entry - 2)), (hi << 8) | lo, std::nullopt});
  }
  r.peers = TrackerPeersToEngine(raw);
  return r;
}

Error ParseUDPErrorReply(std::string_view packet) {
  // A bare header gives an empty message.
  std::string_view message = packet.size() > kUDPReplyHeaderSize ? packet.substr(kUDPReplyHeaderSize) : "";
  // Some trackers end the text with a NUL.
  while (!message.empty() && message.back() == '\0') message.remove_suffix(1);
  return Errorf("Tracker 拒绝 announce: {}", message);
}

}  // namespace qorv::torrent::detail

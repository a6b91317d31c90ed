// A UDP tracker's replies (BEP 15): the header every reply starts with,
// connect replies, announce replies over IPv4 and IPv6 with partial
// trailing entries, and error replies.
//
// Input: the first byte chooses how the packet is read (connect, announce
// over IPv4, over IPv6, error); the rest is the packet.
#include "fuzz_support.h"
#include "torrent/peers/detail/udp_tracker_protocol.h"
#include "tracker_reply_checks.h"

using namespace qorv;
using namespace qorv::torrent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceLogs();
  if (size == 0) return 0;
  std::string_view packet = fuzz::AsText(data + 1, size - 1);
  auto header = torrent::detail::ParseUDPReplyHeader(packet);
  if (header.has_value() != (packet.size() >= torrent::detail::kUDPReplyHeaderSize)) __builtin_trap();
  switch (data[0] & 3) {
    case 0:
      (void)torrent::detail::ParseUDPConnectReply(packet);
      break;
    case 1:
    case 2: {
      auto reply = torrent::detail::ParseUDPAnnounceReply(packet, (data[0] & 3) == 2);
      if (!reply) break;
      if (reply->min_interval_seconds != 0) __builtin_trap();  // BEP 15 has none
      fuzz::CheckTrackerReply(*reply);
      for (const TrackerPeer& p : reply->peers) {
        if (p.peer_id) __builtin_trap();  // the packet has no room for one
      }
      break;
    }
    default:
      (void)torrent::detail::ParseUDPErrorReply(packet).Message();
  }
  return 0;
}

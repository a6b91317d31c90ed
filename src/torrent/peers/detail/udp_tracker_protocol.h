#pragma once
// Internal: the BEP 15 packets. Requests are built whole; replies are
// parsed after their action and transaction id were matched. Integers are
// big-endian on the wire. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "torrent/peers/tracker_announce.h"

namespace qorv::torrent::detail {

inline constexpr uint64_t kUDPTrackerProtocolID = 0x41727101980ULL;

enum class UDPTrackerAction : uint32_t { kConnect = 0, kAnnounce = 1, kScrape = 2, kError = 3 };

inline constexpr size_t kUDPConnectRequestSize = 16;
inline constexpr size_t kUDPConnectReplySize = 16;
inline constexpr size_t kUDPAnnounceRequestSize = 98;
inline constexpr size_t kUDPAnnounceReplyHeaderSize = 20;
inline constexpr size_t kUDPReplyHeaderSize = 8;  // action, transaction id

std::string EncodeUDPConnect(uint32_t transaction_id);
std::string EncodeUDPAnnounce(uint64_t connection_id, uint32_t transaction_id, const AnnounceRequest& req);

// The action and transaction id of a reply; nullopt when shorter than 8 bytes.
struct UDPReplyHeader {
  uint32_t action = 0;
  uint32_t transaction_id = 0;
};
std::optional<UDPReplyHeader> ParseUDPReplyHeader(std::string_view packet);

// A connect reply's connection id; fails when shorter than 16 bytes.
Result<uint64_t> ParseUDPConnectReply(std::string_view packet);
// An announce reply: interval (sign-extended), counts when >= 0, and peers
// of 6 bytes (the exchange ran over IPv4) or 18 bytes (IPv6); a partial
// trailing entry is ignored.
Result<TrackerAnnounceResponse> ParseUDPAnnounceReply(std::string_view packet, bool ipv6);
// An error reply: "Tracker 拒绝 announce: %s" with the tracker's message.
Error ParseUDPErrorReply(std::string_view packet);

}  // namespace qorv::torrent::detail

/*
 * Checks the byte layout of UDP tracker messages without a socket. Expected requests are put
 * together field by field from big-endian helpers and compared whole with the encoder's output.
 * Replies are built the same way and handed to the parsers, including ones that are cut short,
 * repeat a peer or hold negative numbers. The two directions share no state, so each test can be
 * read alone.
 */
#include "torrent/peers/detail/udp_tracker_protocol.h"

#include <gtest/gtest.h>

#include "torrent/support/fixture_tracker.h"

namespace qorv::torrent::detail {
namespace {

using boost::asio::ip::make_address;
using Endpoint = boost::asio::ip::tcp::endpoint;

// Most significant byte first, whatever the host's own order: 0x01020304 becomes the bytes 1, 2,
// 3, 4. The casts keep just the low eight bits of each shifted value.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }

TEST(UDPTrackerProtocolTest, RequestsAreLaidOutAsBEP15Says) {
  EXPECT_EQ(EncodeUDPConnect(0x01020304), be64(0x41727101980ULL) + be32(0) + be32(0x01020304));

  AnnounceRequest req;
  for (int i = 0; i < 20; ++i) {
    req.info_hash[i] = static_cast<unsigned char>(i);
    req.peer_id[i] = static_cast<unsigned char>(0xa0 + i);
  }
  req.downloaded = 1;
  req.left = -1;  // unknown: sent as it is
  req.uploaded = 0x0102030405060708;
  req.event = AnnounceEvent::kStarted;
  req.key = -2;
  req.numwant = 200;
  req.port = 51413;
  // The header is the 64-bit connection id, action 1 for announce and transaction id 7.
  std::string want = be64(0xdeadbeefcafef00dULL) + be32(1) + be32(7);
  want += std::string(reinterpret_cast<const char*>(req.info_hash.data()), 20);
  want += std::string(reinterpret_cast<const char*>(req.peer_id.data()), 20);
  // The order on the wire is downloaded, left, uploaded, then event, address, key and wanted
  // peers. A left of -1 turns into 64 one bits, started is event 2, address 0 leaves the choice to
  // the tracker, and key -2 is 0xfffffffe.
  want += be64(1) + be64(~uint64_t(0)) + be64(0x0102030405060708) + be32(2) + be32(0) + be32(0xfffffffe) + be32(200);
  // The port takes two bytes: 51413 is 0xc8d5, as 200 * 256 + 213. The length is passed
  // explicitly, and the whole request comes to 98 bytes.
  want += std::string("\xc8\xd5", 2);
  std::string got = EncodeUDPAnnounce(0xdeadbeefcafef00dULL, 7, req);
  EXPECT_EQ(got.size(), kUDPAnnounceRequestSize);
  EXPECT_EQ(got, want);
}

TEST(UDPTrackerProtocolTest, AnnounceRepliesOfBothFamilies) {
  // Five 32-bit fields, 20 bytes in all: action, transaction id, interval, leechers, seeders. The
  // last has its top bit set, so it is negative when read as signed.
  std::string head = be32(1) + be32(9) + be32(0xffffffff) /* interval -1 */ + be32(4) + be32(0x80000000);
  // After the header come three entries of 6 bytes and 3 stray bytes. One entry repeats the first
  // and one has port 0, so a single peer is left.
  auto v4 = ParseUDPAnnounceReply(head + qorv::testing::CompactPeer("10.0.0.1", 1) + qorv::testing::CompactPeer("10.0.0.1", 1) +
                                      qorv::testing::CompactPeer("10.0.0.2", 0) + "xyz",
                                  false);
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->interval_seconds, -1) << "the 32-bit interval is sign-extended";
  EXPECT_EQ(v4->leechers, 4);
  EXPECT_FALSE(v4->seeders.has_value()) << "a negative count is no count";
  EXPECT_EQ(v4->min_interval_seconds, 0);
  ASSERT_EQ(v4->peers.size(), 1u) << "repeats and port 0 dropped, a partial tail ignored";
  EXPECT_EQ(v4->peers[0].endpoint, Endpoint(make_address("10.0.0.1"), 1));

  auto v6 = ParseUDPAnnounceReply(head + qorv::testing::CompactPeer("::1", 6881) + qorv::testing::CompactPeer("::ffff:1.2.3.4", 2),
                                  true);
  ASSERT_TRUE(v6.has_value());
  ASSERT_EQ(v6->peers.size(), 2u);
  EXPECT_EQ(v6->peers[0].endpoint, Endpoint(make_address("::1"), 6881));
  EXPECT_EQ(v6->peers[1].endpoint, Endpoint(make_address("1.2.3.4"), 2));

  // One byte short of the fixed header, so there is nothing to parse even without peers.
  EXPECT_FALSE(ParseUDPAnnounceReply(head.substr(0, 19), false).has_value());
}

TEST(UDPTrackerProtocolTest, ConnectAndErrorReplies) {
  auto id = ParseUDPConnectReply(be32(0) + be32(1) + be64(0x1122334455667788ULL));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, 0x1122334455667788ULL);
  // Action and transaction id are there, but five bytes cannot hold the 64-bit connection id.
  EXPECT_FALSE(ParseUDPConnectReply(be32(0) + be32(1) + "short").has_value());
  // Seven bytes, one less than the action and transaction id take together.
  EXPECT_FALSE(ParseUDPReplyHeader("1234567").has_value());
  // The explicit length of 15 keeps the trailing NUL in the input, after the 14 letters of the
  // text. The message must come out without it.
  EXPECT_EQ(ParseUDPErrorReply(be32(3) + be32(1) + std::string("not registered\0", 15)).Message(),
            "Tracker 拒绝 announce: not registered");
}

}  // namespace
}  // namespace qorv::torrent::detail

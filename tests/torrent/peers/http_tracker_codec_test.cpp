/*
 * Checks the two halves of the HTTP tracker exchange without a network: writing an announce
 * request into a URL's query, and decoding the bencoded reply. The query tests compare the
 * complete text, so parameter order and escaping are both fixed by them. The reply tests encode
 * small dictionaries with the fixture's Bencode, pass them to DecodeHTTPTrackerReply and compare
 * intervals, counts and peers. They also fix the line between a peer entry that is quietly skipped
 * and a reply that is refused as a whole.
 */
#include "torrent/peers/detail/http_tracker_codec.h"

#include <gtest/gtest.h>

#include "torrent/support/fixture_tracker.h"

namespace qorv::torrent::detail {
namespace {

using qorv::testing::BDict;
using qorv::testing::Bencode;
using qorv::testing::BValue;
using qorv::testing::CompactPeer;

// Short input leaves zero bytes at the end and long input is cut. The decoder treats peer ids the
// same way, so this helper also builds the expected ids.
Hash20 bytes20(std::string_view s) {
  Hash20 h{};
  for (size_t i = 0; i < h.size() && i < s.size(); ++i) h[i] = static_cast<unsigned char>(s[i]);
  return h;
}

// The hash literal starts with a NUL byte, so its length of 20 is passed explicitly; without it
// the string would be empty and the hash all zeros.
AnnounceRequest request(AnnounceEvent event) {
  AnnounceRequest r;
  // Bytes that must be escaped (NUL, space, %, &, high bytes) beside ones that must not.
  r.info_hash = bytes20(std::string("\x00 %&+~-._Az09\xff\x80/?=#\x01", 20));
  r.peer_id = bytes20("-QV0100-abcdefghijkl");
  r.downloaded = 1024;
  r.left = 4096;
  r.uploaded = 7;
  r.event = event;
  r.key = -5;
  r.numwant = 200;
  r.port = 6881;
  return r;
}

// The escaped form of the hash in request(): a space is %20 and not "+", hex digits are upper
// case, and letters, digits and "~-._" stay as they are. The comparison is textual, so lower-case
// hex would fail even though it means the same bytes.
constexpr const char* kInfoHashQuery = "%00%20%25%26%2B~-._Az09%FF%80%2F%3F%3D%23%01";

TEST(HTTPTrackerQueryTest, ParametersInKeyOrderAfterAnExistingQuery) {
  struct Case {
    std::string url;
    AnnounceEvent event;
    int64_t left;
    int32_t numwant;
    std::string want;
  } cases[] = {
      {"http://t/announce", AnnounceEvent::kStarted, 4096, 200,
       std::string("compact=1&downloaded=1024&event=started&info_hash=") + kInfoHashQuery +
           "&key=-5&left=4096&numwant=200&peer_id=-QV0100-abcdefghijkl&port=6881&supportcrypto=1&uploaded=7"},
      // A regular announce has no event; numwant 0 is sent as 0.
      {"http://t/announce", AnnounceEvent::kNone, 4096, 0,
       std::string("compact=1&downloaded=1024&info_hash=") + kInfoHashQuery +
           "&key=-5&left=4096&numwant=0&peer_id=-QV0100-abcdefghijkl&port=6881&supportcrypto=1&uploaded=7"},
      // A passkey query comes first, untouched; an unknown "left" is the largest value.
      {"https://t/announce.php?passkey=a%20b&x=1", AnnounceEvent::kStopped, -1, 200,
       std::string("passkey=a%20b&x=1&compact=1&downloaded=1024&event=stopped&info_hash=") + kInfoHashQuery +
           "&key=-5&left=9223372036854775807&numwant=200&peer_id=-QV0100-abcdefghijkl&port=6881&supportcrypto=1"
           "&uploaded=7"},
  };
  for (const auto& c : cases) {
    auto url = network::ParseURL(c.url);
    ASSERT_TRUE(url.has_value());
    auto req = request(c.event);
    req.left = c.left;
    req.numwant = c.numwant;
    // The query is changed in place, which is why each case parses its URL afresh.
    AppendTrackerAnnounceQuery(*url, req);
    EXPECT_EQ(url->RawQuery, c.want) << c.url;
  }
}

TEST(HTTPTrackerQueryTest, CompletedEventName) {
  auto url = network::ParseURL("http://t/a");
  AppendTrackerAnnounceQuery(*url, request(AnnounceEvent::kCompleted));
  // The ampersands on both sides show that the event is a whole parameter standing between two
  // others, not part of another value.
  EXPECT_NE(url->RawQuery.find("&event=completed&"), std::string::npos);
}

std::string peerID(char c, size_t n) { return std::string(n, c); }

// The key "min interval" wins over "min_interval" (600 over 900), but a 0 there falls back to the
// other spelling (900). Bytes after the dictionary's end are ignored, and an empty failure reason
// does not turn the reply into a failure.
TEST(HTTPTrackerReplyTest, DecodesFieldsAndPeers) {
  using boost::asio::ip::make_address;
  using Endpoint = boost::asio::ip::tcp::endpoint;
  // A missing interval decodes as 0, whereas a missing or negative count decodes as no value, so
  // an unknown count stays apart from a real 0.
  struct Case {
    std::string name;
    std::string body;
    int64_t interval, min_interval;
    std::optional<int64_t> seeders, leechers;
    std::vector<Endpoint> peers;
  } cases[] = {
      {"interval only", Bencode(BDict{{"interval", 1800}}), 1800, 0, {}, {}, {}},
      {"min_interval only", Bencode(BDict{{"interval", 1800}, {"min_interval", 900}}), 1800, 900, {}, {}, {}},
      {"both spellings", Bencode(BDict{{"min interval", 600}, {"min_interval", 900}}), 0, 600, {}, {}, {}},
      {"zero falls back", Bencode(BDict{{"min interval", 0}, {"min_interval", 900}}), 0, 900, {}, {}, {}},
      {"counts", Bencode(BDict{{"complete", 5}, {"incomplete", 0}}), 0, 0, 5, 0, {}},
      {"negative count", Bencode(BDict{{"complete", -1}, {"incomplete", 3}}), 0, 0, std::nullopt, 3, {}},
      {"ignored keys", Bencode(BDict{{"warning message", "slow down"}, {"tracker id", "x"}, {"interval", 60}}), 60, 0,
       {}, {}, {}},
      {"trailing bytes", Bencode(BDict{{"interval", 60}}) + "garbage", 60, 0, {}, {}, {}},
      {"empty failure reason", Bencode(BDict{{"failure reason", ""}, {"interval", 60}}), 60, 0, {}, {}, {}},
      {"compact peers: port 0 and repeats dropped, 0.0.0.0 kept",
       Bencode(BDict{{"peers", CompactPeer("10.0.0.1", 6881) + CompactPeer("10.0.0.2", 0) +
                                   CompactPeer("10.0.0.1", 6881) + CompactPeer("0.0.0.0", 1)}}),
       0, 0, {}, {}, {Endpoint(make_address("10.0.0.1"), 6881), Endpoint(make_address("0.0.0.0"), 1)}},
      {"peers6 after peers; a mapped address is the IPv4 peer",
       Bencode(BDict{{"peers", CompactPeer("10.0.0.1", 6881)},
                     {"peers6", CompactPeer("::ffff:10.0.0.1", 6881) + CompactPeer("2001:db8::1", 51413)}}),
       0, 0, {}, {}, {Endpoint(make_address("10.0.0.1"), 6881), Endpoint(make_address("2001:db8::1"), 51413)}},
      {"dictionary peers: a host name and a bad port are skipped",
       Bencode(BDict{{"peers", std::vector<BValue>{BDict{{"ip", "10.0.0.9"}, {"port", 1}},
                                                   BDict{{"ip", "peer.example"}, {"port", 2}},
                                                   BDict{{"ip", "2001:db8::2"}, {"port", 3}},
                                                   BDict{{"ip", "10.0.0.8"}, {"port", 70000}}}}}),
       0, 0, {}, {}, {Endpoint(make_address("10.0.0.9"), 1), Endpoint(make_address("2001:db8::2"), 3)}},
  };
  for (const auto& c : cases) {
    auto r = DecodeHTTPTrackerReply(c.body);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->interval_seconds, c.interval) << c.name;
    EXPECT_EQ(r->min_interval_seconds, c.min_interval) << c.name;
    EXPECT_EQ(r->seeders, c.seeders) << c.name;
    EXPECT_EQ(r->leechers, c.leechers) << c.name;
    std::vector<Endpoint> got;
    for (const auto& p : r->peers) got.push_back(p.endpoint);
    EXPECT_EQ(got, c.peers) << c.name;
  }
}

TEST(HTTPTrackerReplyTest, PeerIDsAreCutOrPaddedToTwentyBytes) {
  auto r = DecodeHTTPTrackerReply(Bencode(BDict{
      {"peers", std::vector<BValue>{BDict{{"ip", "10.0.0.1"}, {"port", 1}, {"peer id", peerID('a', 25)}},
                                    BDict{{"ip", "10.0.0.2"}, {"port", 1}, {"peer id", "short"}},
                                    BDict{{"ip", "10.0.0.3"}, {"port", 1}}}},
      {"peers6", CompactPeer("2001:db8::1", 1)}}));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->peers.size(), 4u);
  // 25 letters are cut to 20; the five of "short" below are followed by 15 zero bytes.
  EXPECT_EQ(r->peers[0].peer_id, bytes20(peerID('a', 20)));
  EXPECT_EQ(r->peers[1].peer_id, bytes20(std::string("short") + std::string(15, '\0')));
  // A missing id stays absent instead of becoming twenty zero bytes. Entry 3 comes from a compact
  // list, which carries only addresses and ports.
  EXPECT_FALSE(r->peers[2].peer_id.has_value());
  EXPECT_FALSE(r->peers[3].peer_id.has_value());
}

// A value of the wrong type or a missing address fails the whole reply, while a well-typed but
// unusable value costs only that peer: port 70000 is skipped in the decoding test above, port "1"
// as text fails here. Lengths 7 and 17 fail because compact entries take 6 bytes for IPv4 and 18
// for IPv6.
TEST(HTTPTrackerReplyTest, MalformedRepliesAndFailureReasons) {
  struct Case {
    std::string name;
    std::string body;
    std::string error_prefix;
  } cases[] = {
      {"failure reason wins over peers",
       Bencode(BDict{{"failure reason", "unregistered torrent"}, {"peers", CompactPeer("10.0.0.1", 1)}}),
       "Tracker 拒绝 announce: unregistered torrent"},
      {"not bencode", "<html>", "解析 Tracker 响应失败: "},
      {"empty", "", "解析 Tracker 响应失败: "},
      {"not a dictionary", Bencode(std::vector<BValue>{1, 2}), "解析 Tracker 响应失败: "},
      {"compact length", Bencode(BDict{{"peers", std::string(7, 'x')}}), "解析 Tracker 响应失败: "},
      {"peers6 length", Bencode(BDict{{"peers6", std::string(17, 'x')}}), "解析 Tracker 响应失败: "},
      {"peer without ip", Bencode(BDict{{"peers", std::vector<BValue>{BDict{{"port", 1}}}}}), "解析 Tracker 响应失败: "},
      {"ip not text", Bencode(BDict{{"peers", std::vector<BValue>{BDict{{"ip", 1}, {"port", 1}}}}}),
       "解析 Tracker 响应失败: "},
      {"port not integer", Bencode(BDict{{"peers", std::vector<BValue>{BDict{{"ip", "1.2.3.4"}, {"port", "1"}}}}}),
       "解析 Tracker 响应失败: "},
      {"peer not a dictionary", Bencode(BDict{{"peers", std::vector<BValue>{1}}}), "解析 Tracker 响应失败: "},
      {"interval not integer", Bencode(BDict{{"interval", "1800"}}), "解析 Tracker 响应失败: "},
      {"integer overflow", "d8:intervali99999999999999999999ee", "解析 Tracker 响应失败: "},
      {"failure reason not text", Bencode(BDict{{"failure reason", 1}}), "解析 Tracker 响应失败: "},
  };
  for (const auto& c : cases) {
    auto r = DecodeHTTPTrackerReply(c.body);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Message().starts_with(c.error_prefix)) << c.name << ": " << r.error().Message();
  }
}

}  // namespace
}  // namespace qorv::torrent::detail

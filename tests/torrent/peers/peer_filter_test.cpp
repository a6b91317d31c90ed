/*
 * Checks the peer filter at two levels: a rule set that cleans the settings lists and matches one
 * peer, and the filter that applies it to live connections. Address, peer ID and client name
 * become known one after another, so each event is matched as it comes and its verdict goes back
 * to the caller. A rule change works the other way round: it re-checks the connections on record
 * and reports newly blocked ones through the close callback. A blocked connection stays on record
 * until its close is reported.
 */
#include "torrent/peers/peer_filter.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace qorv::torrent {
namespace {

namespace ip = boost::asio::ip;
using Strings = std::vector<std::string>;
using M = PeerFilterMatch;

ip::address peerIP(const char* text) { return ip::make_address(text); }
PeerConnectionId filterConn(uint64_t n) { return PeerConnectionId{n}; }

// A peer ID of 20 bytes starting with `prefix`.
std::string pid(std::string prefix) {
  // resize fills up with "x", so pid("-q") is "-q" and eighteen "x"; it would cut a longer prefix.
  prefix.resize(kPeerIDBytes, 'x');
  return prefix;
}

TEST(PeerFilterRulesTest, NormalisesTheSettingsLists) {
  // Entries are trimmed, and blank ones and duplicates dropped. Keywords are put in lower case
  // first, so three spellings of xunlei become one. Of the seven address entries, two do not parse
  // and are left out without an error, and two repeat an earlier one, which leaves 3.
  PeerFilterRules r({" -XL0012- ", "-XL0012-", "", "  ", "-xl0012-"},
                    {" Xunlei ", "xunlei", "XUNLEI", "", "Thunder"},
                    {" 10.0.0.1 ", "::ffff:10.0.0.1", "not-an-ip", "1.2.3", "fe80::1%eth0", "fe80::1%eth0", "::1"});
  EXPECT_EQ(r.PeerIDPrefixes(), (Strings{"-XL0012-", "-xl0012-"}));  // case is kept for IDs
  EXPECT_EQ(r.ClientNameKeywords(), (Strings{"xunlei", "thunder"}));
  EXPECT_EQ(r.IPRuleCount(), 3);  // 10.0.0.1 once, the zoned rule once, ::1
}

TEST(PeerFilterRulesTest, MatchTable) {
  // Address, peer ID and client name are tried in this order and the first hit decides. The prefix
  // "-qB" fails on pid("-q") at the third byte, where an "x" stands. "Ärger" has to match "ÄRGER
  // 2", so the folding must go beyond ASCII. The zoned rule counts as a rule, yet does not match
  // the same address without its zone.
  PeerFilterRules r({"-XL0012-", "-qB"}, {"XunLei", "\xDE\xAD__", "Ärger"},
                    {"::ffff:10.0.0.1", "10.0.0.2", "2001:db8::7", "fe80::1%eth0"});
  struct Case {
    const char* name;
    const char* ip;
    std::string peer_id;
    std::string client;
    M want;
  } cases[] = {
      {"mapped rule, plain peer", "10.0.0.1", "", "", M::kIP},
      {"plain rule, mapped peer", "::ffff:10.0.0.2", "", "", M::kIP},
      {"v6 rule", "2001:db8::7", "", "", M::kIP},
      {"zoned rule never matches", "fe80::1", "", "", M::kNone},
      {"prefix same case", "10.9.9.9", pid("-XL0012-"), "", M::kPeerID},
      {"prefix other case", "10.9.9.9", pid("-xl0012-"), "", M::kNone},
      {"prefix longer than id part", "10.9.9.9", pid("-q"), "", M::kNone},
      {"keyword anywhere, any case", "10.9.9.9", pid("-AB"), "MiniXUNLEI/1.0", M::kClientName},
      {"raw-byte keyword", "10.9.9.9", "", "x\xDE\xAD__1", M::kClientName},
      {"unicode case folding", "10.9.9.9", "", "ÄRGER 2", M::kClientName},
      {"ip wins over peer id", "10.0.0.1", pid("-XL0012-"), "Xunlei", M::kIP},
      {"peer id wins over name", "10.9.9.9", pid("-qB4500-"), "Xunlei", M::kPeerID},
      {"nothing", "10.9.9.9", pid("-TR3000-"), "Transmission 3.00", M::kNone},
      {"unknown address", "0.0.0.0", "", "", M::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Match(peerIP(c.ip), c.peer_id, c.client), c.want) << c.name;
}

class PeerFilterTest : public ::testing::Test {
 protected:
  // The callback just notes the ids, so a test can tell a block reported this way from a verdict
  // returned by an event.
  PeerFilter filter_{{"-XL"}, {"xunlei"}, {"10.0.0.1"}, [this](PeerConnectionId id) {
                       std::lock_guard lock(mu_);
                       closed_.push_back(static_cast<uint64_t>(id));
                     }};
  std::mutex mu_;
  std::vector<uint64_t> closed_;
};

TEST_F(PeerFilterTest, ConnectionLifeChecksAtEachEventAndCountsOnce) {
  // Blocked on arrival by IP; its handshakes neither unblock nor recount.
  EXPECT_EQ(filter_.OnConnectionAdded(filterConn(1), peerIP("10.0.0.1")), M::kIP);
  EXPECT_EQ(filter_.OnHandshake(filterConn(1), peerIP("10.0.0.1"), pid("-XL0012-")), M::kIP);
  EXPECT_EQ(filter_.OnExtensionHandshake(filterConn(1), peerIP("10.0.0.1"), "Xunlei 1.0"), M::kIP);
  // Allowed until its peer ID arrives.
  EXPECT_EQ(filter_.OnConnectionAdded(filterConn(2), peerIP("10.0.0.2")), M::kNone);
  EXPECT_EQ(filter_.OnHandshake(filterConn(2), peerIP("10.0.0.2"), pid("-XL0012-")), M::kPeerID);
  // Allowed until its client name arrives; an event without an earlier
  // connection-added report makes the record itself.
  EXPECT_EQ(filter_.OnExtensionHandshake(filterConn(3), peerIP("10.0.0.3"), "MiniXunlei"), M::kClientName);
  EXPECT_EQ(filter_.OnConnectionAdded(filterConn(4), peerIP("10.0.0.4"), pid("-TR3000-")), M::kNone);
  EXPECT_EQ(filter_.OnExtensionHandshake(filterConn(4), peerIP("10.0.0.4"), "Transmission 3.00"), M::kNone);

  PeerFilterStats s = filter_.Stats();
  // Connection 1 fits all three kinds of rule but counts as an IP hit alone, since its first
  // verdict stands. Connections 2 and 3 add one hit each and connection 4 none, which makes 3.
  EXPECT_EQ(s.IPHitCount, 1u);
  EXPECT_EQ(s.PeerIDHitCount, 1u);
  EXPECT_EQ(s.ClientNameHitCount, 1u);
  EXPECT_EQ(s.HitCount, 3u);
  EXPECT_EQ(s.ActiveConnectionCount, 4);  // blocked ones stay until the engine reports the close
  EXPECT_EQ(filter_.Blocked(filterConn(2)), M::kPeerID);
  EXPECT_EQ(filter_.Blocked(filterConn(4)), M::kNone);
  filter_.OnConnectionClosed(filterConn(1));
  // An id that is not on record changes nothing, so the count goes from 4 to 3 and not to 2.
  filter_.OnConnectionClosed(filterConn(99));
  EXPECT_EQ(filter_.Stats().ActiveConnectionCount, 3);
  EXPECT_EQ(filter_.Blocked(filterConn(1)), M::kNone);
  EXPECT_TRUE(closed_.empty());  // the engine closes what its events were told
}

TEST_F(PeerFilterTest, RuleChangeRechecksLiveConnectionsAndRestartsCounts) {
  filter_.OnConnectionAdded(filterConn(1), peerIP("10.0.0.1"));                   // blocked by the old rules
  filter_.OnConnectionAdded(filterConn(2), peerIP("10.0.0.2"), pid("-TR3000-"));  // allowed
  filter_.OnConnectionAdded(filterConn(3), peerIP("10.0.0.3"), pid("-UT3550-"));  // allowed
  filter_.OnExtensionHandshake(filterConn(3), peerIP("10.0.0.3"), "µTorrent 3.5");
  const uint64_t before = filter_.RulesGeneration();

  // Connection 2 is caught by its peer ID and connection 3 by its client name. No event brings
  // these again, so the filter must have kept them from the earlier ones.
  filter_.ReplaceWithIPs({"-TR"}, {"µtorrent"}, {"10.0.0.1"});
  EXPECT_GT(filter_.RulesGeneration(), before);
  // The order of the close calls is not promised, so the ids are sorted before the comparison.
  std::sort(closed_.begin(), closed_.end());
  EXPECT_EQ(closed_, (std::vector<uint64_t>{2, 3}));
  PeerFilterStats s = filter_.Stats();
  EXPECT_EQ(s.IPHitCount, 0u);  // conn 1 was blocked before: not checked again
  EXPECT_EQ(s.PeerIDHitCount, 1u);
  EXPECT_EQ(s.ClientNameHitCount, 1u);
  EXPECT_EQ(filter_.Blocked(filterConn(2)), M::kPeerID);
  EXPECT_EQ(filter_.Blocked(filterConn(3)), M::kClientName);

  // Replace drops the IP rules.
  filter_.Replace({}, {});
  EXPECT_EQ(filter_.OnConnectionAdded(filterConn(5), peerIP("10.0.0.1")), M::kNone);
  // With all three lists empty the filter reports itself as off.
  EXPECT_FALSE(filter_.Stats().Enabled);
}

TEST_F(PeerFilterTest, StatsJson) {
  // The mapped address hits the rule written in plain form.
  filter_.OnConnectionAdded(filterConn(1), peerIP("::ffff:10.0.0.1"));
  // The whole text is compared, so the order of the keys and the wording of the warning are fixed
  // here.
  EXPECT_EQ(ToJson(filter_.Stats()).dump(),
            R"({"enabled":true,"peer_id_rule_count":1,"client_name_rule_count":1,"ip_rule_count":1,)"
            R"("active_connection_count":1,"peer_id_hit_count":0,"client_name_hit_count":0,"ip_hit_count":1,)"
            R"("hit_count":1,"warning":"手动 IP 规则按远端地址精确匹配；节点 ID 和客户端名称可能被伪造、缺失或变化，品牌过滤可能误判"})");
  // A filter without rules still records connections. Without that record, rules set later could
  // not be applied to peers that are already connected.
  PeerFilter empty({}, {}, {});
  empty.OnConnectionAdded(filterConn(7), peerIP("1.2.3.4"));
  PeerFilterStats s = empty.Stats();
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.ActiveConnectionCount, 1);
  EXPECT_EQ(s.Warning, kPeerFilterWarning);
}

// No connection escapes a rule change that races with its arrival: each
// one is checked either on arrival against the new rules or by the
// re-check.
TEST(PeerFilterRaceTest, ConnectionsAddedDuringARuleChangeAreAllChecked) {
  // One round may miss the overlap of arrivals and rule change, so the race is run twenty times
  // with a new filter.
  for (int round = 0; round < 20; ++round) {
    PeerFilter filter({}, {}, {});
    std::atomic<bool> go{false};
    std::vector<std::thread> adders;
    for (int t = 0; t < 4; ++t) {
      adders.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        // i stays below 200, so t * 1000 + i gives each thread its own block of ids and no
        // connection is added twice.
        for (uint64_t i = 0; i < 200; ++i) filter.OnConnectionAdded(filterConn(t * 1000 + i), peerIP("10.0.0.1"));
      });
    }
    // The threads spin until this is set, so that their arrivals overlap with the rule change on
    // the next line.
    go = true;
    filter.ReplaceWithIPs({}, {}, {"10.0.0.1"});
    for (auto& t : adders) t.join();
    for (int t = 0; t < 4; ++t) {
      for (uint64_t i = 0; i < 200; ++i) ASSERT_EQ(filter.Blocked(filterConn(t * 1000 + i)), M::kIP);
    }
    // 4 threads with 200 connections each make 800. A connection missed by both checks would leave
    // the count lower, and one counted by both would push it higher.
    EXPECT_EQ(filter.Stats().IPHitCount, 800u);
  }
}

}  // namespace
}  // namespace qorv::torrent

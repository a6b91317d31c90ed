// The task core's tracker protocol filter, as the engine and the announcer
// rely on it.

#include "torrent/core/trackers.h"

#include <gtest/gtest.h>

namespace qorv::torrent {
namespace {

TEST(TrackerProtocolsTest, SchemesAgainstTheSwitches) {
  TrackerProtocolPolicy all;
  TrackerProtocolPolicy no_tcp = all;
  no_tcp.TCP = false;
  TrackerProtocolPolicy no_udp = all;
  no_udp.UDP = false;
  // HTTPS needs TCP on as well: with TCP off, the no_tcp column refuses the same https URL.
  TrackerProtocolPolicy only_https{.TCP = true, .UDP = false, .HTTP = false, .HTTPS = true, .WS = false, .WSS = false};
  struct Case {
    std::string url;
    bool all, no_tcp, no_udp, only_https;
  } cases[] = {
      {"http://t.example/announce", true, false, true, false},
      {"https://t.example/announce", true, false, true, true},
      {"ws://t.example/", true, false, true, false},
      {"wss://t.example/", true, false, true, false},
      {"udp://t.example:80", true, true, false, false},
      {"udp4://t.example:80", true, true, false, false},
      {"udp6://[::1]:80", true, true, false, false},
      {"  HTTPS://T.example/announce  ", true, false, true, true},  // judged trimmed and lower-cased
      {"UDP6://t.example:80", true, true, false, false},
      {"magnet:?xt=urn:btih:abc", false, false, false, false},
      {"file:///tmp/x", false, false, false, false},
      {"http:///announce", false, false, false, false},
      {"not a url", false, false, false, false},
      {"ftp://t.example/", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrackerURLAllowedByProtocol(c.url, &all), c.all) << c.url;
    EXPECT_EQ(TrackerURLAllowedByProtocol(c.url, &no_tcp), c.no_tcp) << c.url;
    EXPECT_EQ(TrackerURLAllowedByProtocol(c.url, &no_udp), c.no_udp) << c.url;
    EXPECT_EQ(TrackerURLAllowedByProtocol(c.url, &only_https), c.only_https) << c.url;
    // A null policy differs from one with everything on: it also lets through the magnet link and
    // the text that is no URL.
    EXPECT_TRUE(TrackerURLAllowedByProtocol(c.url, nullptr)) << "no policy filters nothing: " << c.url;
  }
}

TEST(TrackerProtocolsTest, ListsKeepTextOrderAndDuplicates) {
  std::vector<std::string> urls = {" udp://a:1 ", "http://b/announce", "magnet:?x", "udp://a:1", " udp://a:1 "};
  // Turning TCP off is enough to drop the http entry, although the HTTP switch keeps its default.
  TrackerProtocolPolicy udp_only{.TCP = false};
  // Entries are trimmed only for judging. The result holds the original text with its spaces, and
  // the three spellings of one tracker are not merged.
  EXPECT_EQ(FilterTrackerURLsByProtocol(urls, &udp_only),
            (std::vector<std::string>{" udp://a:1 ", "udp://a:1", " udp://a:1 "}));
  EXPECT_EQ(FilterTrackerURLsByProtocol(urls, nullptr), urls) << "without a policy: every URL, invalid ones too";
  EXPECT_TRUE(FilterTrackerURLsByProtocol({}, &udp_only).empty());
}

// Filtering works inside each tier, then drops the tiers with nothing left. Of the four tiers here
// the first and third hold only WebSocket URLs and vanish, the second shrinks to its udp entry,
// and the order of the rest is kept.
TEST(TrackerProtocolsTest, TiersLeftEmptyDisappear) {
  std::vector<std::vector<std::string>> tiers = {{"wss://a/"}, {"udp://b:1", "ws://c/"}, {"ws://d/"}, {"https://e/announce"}};
  TrackerProtocolPolicy no_ws{.WS = false, .WSS = false};
  EXPECT_EQ(FilterTrackerTiersByProtocol(tiers, &no_ws), (std::vector<std::vector<std::string>>{{"udp://b:1"}, {"https://e/announce"}}));
  EXPECT_EQ(FilterTrackerTiersByProtocol(tiers, nullptr), tiers);
}

}  // namespace
}  // namespace qorv::torrent

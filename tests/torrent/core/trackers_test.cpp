/*
 * Checks how tracker and web seed URLs are cleaned, filtered and shown. Normalising trims, drops
 * blanks and duplicates and refuses a bad tracker list with a coded error, while the filters
 * silently drop what does not fit and leave the rest as written. The protocol filter follows a
 * policy of switches, the proxy filter looks at scheme and host, and both can work on tiers. The
 * last test reads web seeds from generated metainfo together with a magnet link.
 */
#include "torrent/core/trackers.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "torrent/core/error.h"
#include "torrent/support/torrent_maker.h"

namespace qorv::torrent {
namespace {

TEST(NormalizeTrackerURLsTest, CleansAndRefuses) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
    std::string want_code = "";
    std::string want_message = "";
  };
  // A prefix of 17 bytes and 4096 more make 4113, past the limit. The end of this test cuts the
  // same text to 4096.
  const std::string long_url = "http://t.example/" + std::string(4096, 'a');
  // Entries are trimmed before they are compared, and case in scheme and host is ignored, so the
  // upper-case entry is a duplicate and the first spelling stays. A bad entry fails the call
  // instead of being skipped. The message quotes the scheme as typed, "Gopher" with its capital.
  const Case cases[] = {
      {{" udp://a.example:1/x ", "", "UDP://A.EXAMPLE:1/x", "wss://b.example/", "udp6://c.example:2"},
       {"udp://a.example:1/x", "wss://b.example/", "udp6://c.example:2"}},
      {{}, {}},
      {{"ftp://a.example/"}, {}, std::string(kErrInvalidMetainfo), "不支持的 Tracker scheme: \"ftp\""},
      {{"Gopher://a.example/"}, {}, std::string(kErrInvalidMetainfo), "不支持的 Tracker scheme: \"Gopher\""},
      {{"udp:/no-host"}, {}, std::string(kErrInvalidMetainfo), "Tracker URL 无效: \"udp:/no-host\""},
      {{"not a url"}, {}, std::string(kErrInvalidMetainfo), "Tracker URL 无效: \"not a url\""},
      {{long_url}, {}, std::string(kErrMetadataLimit), "Tracker URL 超过 4096 字节或编码无效"},
      {{"http://t.example/\xff"}, {}, std::string(kErrMetadataLimit), "Tracker URL 超过 4096 字节或编码无效"},
  };
  for (const auto& c : cases) {
    auto r = NormalizeTrackerURLs(c.in, {});
    if (c.want_code.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
      continue;
    }
    ASSERT_FALSE(r);
    const CodedError* rec = CodedErrorOf(r.error());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->code, c.want_code);
    EXPECT_EQ(rec->operation, "validate_trackers");
    EXPECT_EQ(rec->Message(), c.want_message);
  }
  // Entries are counted before blanks are dropped.
  std::vector<std::string> many(200, "");
  // 200 blanks and 57 URLs are 257 entries, one over the limit, although only 57 would be left
  // after cleaning.
  for (int i = 0; i < 57; ++i) many.push_back("udp://t" + std::to_string(i) + ".example:1");
  auto over = NormalizeTrackerURLs(many, {});
  ASSERT_FALSE(over);
  EXPECT_EQ(CodedErrorOf(over.error())->Message(), "Tracker 数超过 256");
  // With one entry less the list holds 256 and is accepted; the 56 real URLs remain.
  many.pop_back();
  EXPECT_EQ(NormalizeTrackerURLs(many, {}).value().size(), 56u);
  // A URL of exactly the limit passes.
  EXPECT_TRUE(NormalizeTrackerURLs({long_url.substr(0, 4096)}, {}));
}

TEST(TrackerProtocolFilterTest, SwitchesBySchemeWithTextKept) {
  struct Case {
    std::string url;
    bool all_on, tcp_off, udp_off, http_off;
  };
  // The switches overlap: TCP off stops http, https, ws and wss, UDP off stops the udp schemes,
  // and HTTP off stops plain http alone. Another scheme, a missing host or plain text fails under
  // each of the four policies.
  const Case cases[] = {
      {"http://t.example/a", true, false, true, false},
      {"https://t.example/a", true, false, true, true},
      {" WS://t.example/a ", true, false, true, true},
      {"wss://t.example/a", true, false, true, true},
      {"udp://t.example:1", true, true, false, true},
      {"udp6://t.example:1", true, true, false, true},
      {"udp4://t.example:1", true, true, false, true},
      {"magnet:?xt=x", false, false, false, false},
      {"file:///etc/passwd", false, false, false, false},
      {"http://", false, false, false, false},
      {"garbage", false, false, false, false},
  };
  const TrackerProtocolPolicy all;
  TrackerProtocolPolicy tcp_off;
  tcp_off.TCP = false;
  TrackerProtocolPolicy udp_off;
  udp_off.UDP = false;
  TrackerProtocolPolicy http_off;
  http_off.HTTP = false;
  for (const auto& c : cases) {
    EXPECT_EQ(TrackerURLAllowedByProtocol(c.url, &all), c.all_on) << c.url;
    EXPECT_EQ(TrackerURLAllowedByProtocol(c.url, &tcp_off), c.tcp_off) << c.url;
    EXPECT_EQ(TrackerURLAllowedByProtocol(c.url, &udp_off), c.udp_off) << c.url;
    EXPECT_EQ(TrackerURLAllowedByProtocol(c.url, &http_off), c.http_off) << c.url;
    // A null policy means no filtering at all, so even "garbage" passes, unlike with a policy that
    // has everything switched on.
    EXPECT_TRUE(TrackerURLAllowedByProtocol(c.url, nullptr)) << c.url;
  }
  // The spaces and the repeated URL show that filtering, unlike normalising, neither trims nor
  // merges.
  const std::vector<std::string> urls = {" WS://t.example/a ", "garbage", "udp://t.example:1", "udp://t.example:1"};
  EXPECT_EQ(FilterTrackerURLsByProtocol(urls, nullptr), urls);
  EXPECT_EQ(FilterTrackerURLsByProtocol(urls, &all),
            (std::vector<std::string>{" WS://t.example/a ", "udp://t.example:1", "udp://t.example:1"}));
  // The first and third tiers lose their only URL, and a tier left empty is removed, so the
  // position of a later tier can shift.
  EXPECT_EQ(FilterTrackerTiersByProtocol({{"http://a.example/"}, {"udp://b.example:1"}, {"wss://c.example/"}},
                                         &tcp_off),
            (std::vector<std::vector<std::string>>{{"udp://b.example:1"}}));
  EXPECT_EQ(FilterProxySafeTrackerTiers({{"udp://b.example:1"}, {"udp://x.example:1", " HTTPS://c.example/ "}}),
            (std::vector<std::vector<std::string>>{{" HTTPS://c.example/ "}}));
}

TEST(TrackerHelpersTest, ProxySafetyRowsAndLogText) {
  // A host is required, and ws and wss do not qualify even though they start as HTTP connections.
  for (const char* yes : {"http://a.example/", " HTTPS://a.example:8443/x "}) EXPECT_TRUE(IsProxySafeHTTPURL(yes)) << yes;
  for (const char* no : {"udp://a.example:1", "ws://a.example/", "wss://a.example/", "http:///x", "http:x", ""}) {
    EXPECT_FALSE(IsProxySafeHTTPURL(no)) << no;
  }
  // Four entries become two rows: text is trimmed, the repeated URL from the second tier is
  // merged, and the blank is dropped. A URL also found in the second argument gets the source
  // "torrent", the other one "global".
  auto rows = TrackerDetailsFromTiers({{" udp://own.example:1 ", "http://global.example/"}, {"udp://own.example:1", " "}},
                                      {"udp://own.example:1", ""});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].URL, "udp://own.example:1");
  EXPECT_EQ(rows[0].Source, "torrent");
  EXPECT_EQ(rows[0].Status, "pending");
  // Unset and not 0, so a tracker without an answer can be told from one that reports no seeders.
  EXPECT_FALSE(rows[0].Seeders);
  EXPECT_EQ(rows[1].Source, "global");
  EXPECT_TRUE(TrackerDetailsFromTiers({}, {}).empty());
  // A URL can carry a password or passkey, so the log text keeps only scheme and host, in lower
  // case. Text that does not parse gives an empty string and not the raw input.
  EXPECT_EQ(TrackerLogText("HTTPS://User:pw@Private.Example:443/announce?passkey=secret"), "https://private.example");
  EXPECT_EQ(TrackerLogText("nonsense"), "");
}

TEST(WebSeedTest, NormalisedFromMetainfoAndMagnet) {
  // A bad web seed is dropped without an error, unlike a bad tracker. The kept text is trimmed but
  // not put in lower case.
  EXPECT_EQ(NormalizeWebSeedURLs({" HTTP://w.example/a ", "ftp://w.example/a", "http:///nohost", " HTTP://w.example/a "}),
            std::vector<std::string>{"HTTP://w.example/a"});
  const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&ws=http%3A%2F%2Fm.example%2F";
  // Unreadable metainfo does not keep the magnet link from being used. Its ws value is
  // percent-decoded, so %3A%2F%2F becomes "://".
  EXPECT_EQ(WebSeedURLsFromTaskSources("not bencode", magnet), std::vector<std::string>{"http://m.example/"});
  EXPECT_TRUE(WebSeedURLsFromTaskSources("", "").empty());
  EXPECT_TRUE(WebSeedURLsFromTaskSources("", "magnet:?%zz").empty());

  qorv::testing::TempDir dir;
  testing::TorrentRecipe r;
  r.web_seeds = {"http://seed.example/files/", "https://seed2.example/"};
  auto t = testing::MakeTorrent(r, dir.path());
  // Seeds from the metainfo come first, in their own order, and the one from the magnet link
  // follows.
  EXPECT_EQ(WebSeedURLsFromTaskSources(t.metainfo, magnet),
            (std::vector<std::string>{"http://seed.example/files/", "https://seed2.example/", "http://m.example/"}));
}

}  // namespace
}  // namespace qorv::torrent

/*
 * Pins how ParseMagnet turns a link into hashes, trackers and discovery hints, and how
 * BuildMagnetURI turns metainfo into a link. Refusals go through coded(), which flattens an error
 * into code, operation and message so that each part can be compared on its own. The links are
 * built around two fixed hashes, one per flavour. The last test closes the circle: a generated
 * torrent becomes a link, and parsing that link must give back the torrent's hashes, name and
 * trackers.
 */
#include "torrent/core/magnet.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "torrent/core/error.h"
#include "torrent/core/metainfo.h"
#include "torrent/support/torrent_maker.h"

namespace qorv::torrent {
namespace {

// Parsed hashes are compared with these as text, in lower case: 40 hex digits for 20 bytes here,
// 64 for 32 bytes below.
const std::string kV1 = "0123456789abcdef0123456789abcdef01234567";
const std::string kV2 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct Coded {
  std::string code, operation, message;
};
// An error without a coded record comes back as "<uncoded>", so a comparison fails with readable
// text instead of dereferencing null.
Coded coded(const Error& err) {
  const CodedError* rec = CodedErrorOf(err);
  if (!rec) return {"<uncoded>", "", err.Message()};
  return {rec->code, rec->operation, rec->Message()};
}

TEST(ParseMagnetTest, LengthAndEncoding) {
  const std::string head = "magnet:?xt=urn:btih:" + kV1 + "&dn=";
  // The head is 20 + 40 + 4 = 64 bytes, so 65472 filler letters bring the link to exactly the
  // bound.
  const std::string exact = head + std::string(65536 - head.size(), 'a');
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_TRUE(ParseMagnet(exact));
  const std::string kLength = "magnet 长度必须在 1 到 65536 字节之间";
  // One byte over (65537) and zero bytes share a message, since it names both ends of the range.
  for (const std::string& bad : {exact + "a", std::string()}) {
    auto r = ParseMagnet(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(coded(r.error()).code, kErrInvalidMagnet);
    EXPECT_EQ(coded(r.error()).operation, "parse_magnet");
    EXPECT_EQ(coded(r.error()).message, kLength);
  }
  // The length counts the text before trimming.
  EXPECT_FALSE(ParseMagnet("  " + exact));
  EXPECT_EQ(coded(ParseMagnet(std::string("magnet:?xt=urn:btih:") + kV1 + "\xff").error()).message,
            "magnet 不是有效 UTF-8 或包含 NUL");
  // The NUL is appended separately because one inside a literal would end the C string there and
  // never reach the parser.
  std::string with_nul = "magnet:?xt=urn:btih:" + kV1;
  with_nul.push_back('\0');
  EXPECT_EQ(coded(ParseMagnet(with_nul).error()).message, "magnet 不是有效 UTF-8 或包含 NUL");
  // The link is plain ASCII here; the bad byte appears once %FF is decoded, so the display name
  // check has to catch it.
  EXPECT_EQ(coded(ParseMagnet("magnet:?xt=urn:btih:" + kV1 + "&dn=%FF").error()).message, "magnet 显示名称无效");
}

TEST(ParseMagnetTest, InfoHashes) {
  struct Case {
    std::string link;
    std::string want_v1, want_v2;
    // Left empty, the refusal is checked by its code alone.
    std::string want_error = "";
  };
  std::string upper = kV1;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // 1220 is the multihash prefix: function 0x12, then 0x20 = 32 bytes, which matches the 64 digits
  // of kV2. The result leaves the prefix out. A second btih is refused even when both copies
  // agree.
  const Case cases[] = {
      {"magnet:?xt=urn:btih:" + upper, kV1, ""},
      // The same 20 bytes in base32.
      {"magnet:?xt=urn:btih:AERUKZ4JVPG66AJDIVTYTK6N54ASGRLH", kV1, ""},
      {"magnet:?xt=urn:btmh:1220" + kV2, "", kV2},
      {"magnet:?xt=urn:btih:" + kV1 + "&xt=urn:btmh:1220" + kV2 + "&dn=x", kV1, kV2},
      {"MAGNET:?xt=urn:btih:" + kV1, kV1, ""},
      {"magnet:?xt=urn:sha1:" + kV1, "", "", "magnet 缺少 btih 或 btmh InfoHash"},
      {"magnet:?dn=nothing", "", "", "magnet 缺少 btih 或 btmh InfoHash"},
      {"magnet:?xt=urn:btih:" + kV1 + "&xt=urn:btih:" + kV1, "", "", "magnet 包含多个 btih InfoHash"},
      {"magnet:?xt=urn:btmh:1114" + kV2, "", "", ""},   // not SHA-256
      {"magnet:?xt=urn:btih:abc", "", "", ""},
      {"http://x.example/?xt=urn:btih:" + kV1, "", "", ""},
      {"magnet:?xt=urn:btih:" + kV1 + "&dn=%zz", "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseMagnet(c.link);
    if (c.want_v1.empty() && c.want_v2.empty()) {
      ASSERT_FALSE(r) << c.link;
      EXPECT_EQ(coded(r.error()).code, kErrInvalidMagnet) << c.link;
      if (!c.want_error.empty()) {
        EXPECT_EQ(coded(r.error()).message, c.want_error) << c.link;
      }
      // A refused link holds no value, so the hash checks below must not run.
      continue;
    }
    ASSERT_TRUE(r) << c.link << ": " << r.error().Message();
    // Both fields are compared in each accepted case: a flavour the link does not name must stay
    // empty.
    EXPECT_EQ(r->InfoHashV1, c.want_v1) << c.link;
    EXPECT_EQ(r->InfoHashV2, c.want_v2) << c.link;
  }
}

TEST(ParseMagnetTest, PlaceholderTrackersAreRemovedAndTheLinkReencoded) {
  const std::string link = "  magnet:?xt=urn:btih:" + kV1 + "&tr=dht&dn=My+File&tr=%20DHT%20&tr=udp%3A%2F%2Ft.example%3A1%2Fa ";
  auto r = ParseMagnet(link);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Trackers, std::vector<std::string>{"udp://t.example:1/a"});
  EXPECT_EQ(r->DisplayName, "My File");
  // Dropping a placeholder means rebuilding the link: the keys come out sorted (dn, tr, xt),
  // spaces as + and colons as %3A. The plain link further down keeps its literal colons and its zz
  // parameter.
  EXPECT_EQ(r->URI, "magnet:?dn=My+File&tr=udp%3A%2F%2Ft.example%3A1%2Fa&xt=urn%3Abtih%3A" + kV1);
  EXPECT_TRUE(r->HasExplicitDiscovery);
  // The remaining tracker counts as explicit discovery, but this flag looks at sources other than
  // trackers.
  EXPECT_FALSE(r->HasProxySafeNonTrackerDiscovery);

  const std::string plain = "magnet:?xt=urn:btih:" + kV1 + "&tr=udp://t.example:1/a&zz=kept";
  auto p = ParseMagnet("\t" + plain + "\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->URI, plain);  // no placeholder: the text as given, trimmed

  auto only = ParseMagnet("magnet:?xt=urn:btih:" + kV1 + "&tr=DHT");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->URI, "magnet:?xt=urn%3Abtih%3A" + kV1);
  // With its one tracker removed as a placeholder, the link has no discovery source left.
  EXPECT_FALSE(only->HasExplicitDiscovery);
  EXPECT_TRUE(IsMagnetTrackerPlaceholder(" dHt "));
  EXPECT_FALSE(IsMagnetTrackerPlaceholder("dht://x"));
}

TEST(ParseMagnetTest, TrackerLimitsKeepTheirOwnCodes) {
  std::string many = "magnet:?xt=urn:btih:" + kV1;
  // At about 24 bytes each, 257 trackers pass the limit of 256 yet stay far below the link length
  // bound, which would fail with a different code.
  for (int i = 0; i < 257; ++i) many += "&tr=udp://t" + std::to_string(i) + ".example:1";
  auto r = ParseMagnet(many);
  ASSERT_FALSE(r);
  EXPECT_EQ(coded(r.error()).code, kErrMetadataLimit);
  EXPECT_EQ(coded(r.error()).operation, "validate_trackers");
  auto ftp = ParseMagnet("magnet:?xt=urn:btih:" + kV1 + "&tr=ftp://t.example/a");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(coded(ftp.error()).code, kErrInvalidMetainfo);
  // Placeholders do not count against the limit.
  std::string with_placeholders = "magnet:?xt=urn:btih:" + kV1;
  // 300 entries would break the limit of 256, so placeholders have to be dropped before the count.
  for (int i = 0; i < 300; ++i) with_placeholders += "&tr=dht";
  EXPECT_TRUE(ParseMagnet(with_placeholders));
}

TEST(ParseMagnetTest, DiscoveryFlags) {
  struct Case {
    std::string params;
    bool explicit_discovery, proxy_safe;
  };
  // A direct peer or an HTTP(S) source sets both flags, whatever the case of the scheme. A udp
  // source or a wss tracker sets the first alone, and blank values set neither.
  const Case cases[] = {
      {"&x.pe=127.0.0.2:6881", true, true},
      {"&xs=udp://meta.example:1/x", true, false},
      {"&xs=https://meta.example/x.torrent", true, true},
      {"&as=HTTP://meta.example/x.torrent", true, true},
      {"&as=%20%20&as=", false, false},
      {"&tr=wss://t.example/a", true, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    auto r = ParseMagnet("magnet:?xt=urn:btih:" + kV1 + c.params);
    ASSERT_TRUE(r) << c.params;
    EXPECT_EQ(r->HasExplicitDiscovery, c.explicit_discovery) << c.params;
    EXPECT_EQ(r->HasProxySafeNonTrackerDiscovery, c.proxy_safe) << c.params;
  }
  // Peer values are trimmed and blank ones dropped, so one of the two remains.
  auto peers = ParseMagnet("magnet:?xt=urn:btih:" + kV1 + "&x.pe=%20127.0.0.2:1%20&x.pe=&ws=http://w.example/");
  ASSERT_TRUE(peers);
  EXPECT_EQ(peers->PeerAddresses, std::vector<std::string>{"127.0.0.2:1"});
  EXPECT_EQ(peers->WebSeeds, std::vector<std::string>{"http://w.example/"});
}

TEST(BuildMagnetURITest, EachFlavourParsesBackToItsHashesAndTrackers) {
  struct Case {
    testing::Flavor flavor;
    const char* want_prefix;
  };
  for (const auto& c : {Case{testing::Flavor::kV1, "magnet:?xt=urn:btih:"},
                        Case{testing::Flavor::kV2, "magnet:?xt=urn:btmh:1220"},
                        Case{testing::Flavor::kHybrid, "magnet:?xt=urn:btih:"}}) {
    qorv::testing::TempDir dir;
    testing::TorrentRecipe r;
    r.flavor = c.flavor;
    r.name = "my files";
    // The two tiers must flatten into one tracker list in this order. The space in the second URL
    // tests the escaping in both directions.
    r.tracker_tiers = {{"udp://t1.example:1/announce"}, {"https://t2.example/announce?k=a b"}};
    auto t = testing::MakeTorrent(r, dir.path());
    auto link = BuildMagnetURI(t.metainfo);
    ASSERT_TRUE(link) << link.error().Message();
    EXPECT_TRUE(link->starts_with(c.want_prefix)) << *link;
    if (c.flavor == testing::Flavor::kHybrid) {
      EXPECT_TRUE(link->starts_with("magnet:?xt=urn:btih:" + t.info_hash_v1 + "&xt=urn:btmh:1220" + t.info_hash_v2))
          << *link;
    }
    // Found by search because the hashes before it differ by flavour. The name and tracker values
    // are escaped, while the xt values checked above keep their colons.
    EXPECT_NE(link->find("&dn=my+files&tr=udp%3A%2F%2Ft1.example%3A1%2Fannounce&tr=https%3A%2F%2Ft2.example"
                         "%2Fannounce%3Fk%3Da+b"),
              std::string::npos)
        << *link;
    // ParseMagnet must undo the escaping: the + in k%3Da+b becomes a space again.
    auto back = ParseMagnet(*link);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->InfoHashV1, t.info_hash_v1);
    EXPECT_EQ(back->InfoHashV2, t.info_hash_v2);
    EXPECT_EQ(back->DisplayName, "my files");
    EXPECT_EQ(back->Trackers, (std::vector<std::string>{"udp://t1.example:1/announce",
                                                        "https://t2.example/announce?k=a b"}));
  }
  EXPECT_FALSE(BuildMagnetURI("not bencode"));
}

}  // namespace
}  // namespace qorv::torrent

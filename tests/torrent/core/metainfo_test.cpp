/*
 * Checks what the metainfo parser returns for torrents it accepts, and where it refuses for size,
 * trackers or paths. Generated torrents are parsed and compared with libtorrent's own view of
 * their files and pieces. Small hand-built info dictionaries, wrapped by withInfo(), cover
 * trackers, display texts and names. The size test sends the same bytes through the file, stream
 * and memory entry points, which share the size code but can differ in the operation they report.
 */
#include "torrent/core/metainfo.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "torrent/core/error.h"
#include "torrent/support/torrent_maker.h"

namespace qorv::torrent {
namespace {

using testing::Flavor;
using testing::GeneratedTorrent;
using testing::MakeTorrent;
using testing::TorrentRecipe;

struct MetainfoCoded {
  std::string code, operation, message;
};
// Copies the record into plain strings; an error without one yields "<uncoded>" instead of a null
// dereference.
MetainfoCoded metainfoCoded(const Error& err) {
  const CodedError* rec = CodedErrorOf(err);
  if (!rec) return {"<uncoded>", "", err.Message()};
  return {rec->code, rec->operation, rec->Message()};
}

// Each row sets up a recipe, generates the torrent in a fresh folder, parses its bytes, and
// compares the result with the generator's data. The expected file list is derived from
// libtorrent, not written by hand.
TEST(ParseTorrentTest, GeneratedTorrentsGiveTheirMetadata) {
  struct Case {
    const char* name;
    Flavor flavor;
    bool single;
    bool v1_pads;
    // Not simply the opposite of single: a v1 single file gives false, while a single file in a v2
    // or hybrid torrent gives true.
    bool want_multi;
  };
  const Case cases[] = {
      {"v1 multi", Flavor::kV1, false, false, true},
      {"v1 multi padded", Flavor::kV1, false, true, true},
      {"v1 single", Flavor::kV1, true, false, false},
      {"v2 multi", Flavor::kV2, false, false, true},
      {"v2 single", Flavor::kV2, true, false, true},  // a named file-tree entry is a folder
      {"hybrid multi", Flavor::kHybrid, false, false, true},
      {"hybrid single", Flavor::kHybrid, true, false, true},
  };
  for (const auto& c : cases) {
    qorv::testing::TempDir dir;
    TorrentRecipe r;
    r.flavor = c.flavor;
    r.single_file = c.single;
    r.v1_pad_files = c.v1_pads;
    r.name = "内容";
    // 50000 bytes in pieces of 16384 take 4 pieces, so even the single file has a real piece layer
    // in v2.
    if (c.single) r.files = {{"", 50000}};
    // The second tier repeats the first URL with its scheme and host in capitals. It must count as
    // a duplicate, leaving two trackers in their first spelling and order.
    r.tracker_tiers = {{"udp://t1.example:6969/announce", "https://t2.example/announce?passkey=k"},
                       {"UDP://T1.example:6969/announce"}};
    r.comment = "hello";
    r.creator = "maker";
    // Set for v1 alone, so the rows cover both values of the private flag.
    r.private_torrent = c.flavor == Flavor::kV1;
    GeneratedTorrent t = MakeTorrent(r, dir.path());
    ASSERT_FALSE(t.metainfo.empty()) << c.name;

    auto src = ParseTorrentBytes(t.metainfo);
    ASSERT_TRUE(src) << c.name << ": " << src.error().Message();
    const Metadata& m = src->Meta;
    EXPECT_EQ(m.InfoHashV1, t.info_hash_v1) << c.name;
    EXPECT_EQ(m.InfoHashV2, t.info_hash_v2) << c.name;
    EXPECT_EQ(m.Name, "内容") << c.name;
    EXPECT_EQ(m.MultiFile, c.want_multi) << c.name;
    EXPECT_EQ(m.PieceLength, 16384) << c.name;
    EXPECT_EQ(m.PieceCount, t.info->num_pieces()) << c.name;
    EXPECT_EQ(m.Trackers, (std::vector<std::string>{"udp://t1.example:6969/announce",
                                                    "https://t2.example/announce?passkey=k"}))
        << c.name;
    EXPECT_EQ(m.Private, r.private_torrent) << c.name;
    EXPECT_EQ(m.Comment, "hello");
    EXPECT_EQ(m.CreatedBy, "maker");
    EXPECT_EQ(m.SourceType, "torrent");
    // The source keeps the input bytes unchanged, and a torrent source has no magnet link.
    EXPECT_EQ(src->MetainfoBytes, t.metainfo);
    EXPECT_TRUE(src->MagnetURI.empty());

    // The files: v1 lists every entry of its files list, pads included; v2
    // and hybrid torrents list their file tree, which has no pads.
    const lt::file_storage& fs = t.info->orig_files();
    std::vector<std::pair<std::string, int64_t>> want;
    int64_t total = 0;
    for (auto i : fs.file_range()) {
      if (c.flavor != Flavor::kV1 && fs.pad_file_at(i)) continue;
      std::string p = fs.file_path(i);
      // A v1 single file has no path of its own and is listed under the torrent's name.
      if (c.single && c.flavor == Flavor::kV1) {
        want.emplace_back("内容", fs.file_size(i));
      } else {
        // libtorrent puts the torrent's name in front of multi-file paths, so the part up to the
        // first slash is cut: "内容/x" becomes "x". A single v2 or hybrid file keeps its path as
        // given.
        want.emplace_back(c.single ? p : p.substr(p.find('/') + 1), fs.file_size(i));
      }
      // Pads skipped above never reach this sum, so for v2 and hybrid it is the size of the real
      // files.
      total += fs.file_size(i);
    }
    ASSERT_EQ(m.Files.size(), want.size()) << c.name;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(m.Files[i].Index, static_cast<int>(i));
      EXPECT_EQ(m.Files[i].SourcePath, want[i].first) << c.name;
      EXPECT_EQ(m.Files[i].Size, want[i].second) << c.name;
      // Padding and the "skip" priority must go together: neither may appear without the other.
      EXPECT_EQ(m.Files[i].Padding, m.Files[i].Priority == "skip") << c.name;
      // A pad's relative path is left unchecked; its source path was compared above.
      if (!m.Files[i].Padding) {
        EXPECT_EQ(m.Files[i].RelativePath, want[i].first) << c.name;
      }
    }
    if (c.flavor == Flavor::kV1 && c.v1_pads) {
      // Entry 1 is the pad that fills the first file's last piece.
      EXPECT_TRUE(m.Files[1].Padding) << c.name;
      EXPECT_EQ(m.TorrentSize, fs.total_size()) << "pads count in the size";
    }
    if (c.flavor != Flavor::kV1) {
      for (const auto& f : m.Files) EXPECT_FALSE(f.Padding) << c.name;
    }
    // For v1 the pads belong to the size; for v2 and hybrid the size is the sum without them.
    EXPECT_EQ(m.TorrentSize, c.flavor == Flavor::kV1 ? fs.total_size() : total) << c.name;
  }
}

// A torrent of exactly the limit passes and one byte more is refused, through each way of reading
// it.
TEST(ParseTorrentTest, SizeLimitsAtTheBoundary) {
  qorv::testing::TempDir dir;
  GeneratedTorrent t = MakeTorrent(TorrentRecipe{}, dir.path());
  const int64_t size = static_cast<int64_t>(t.metainfo.size());
  MetadataLimits exact{.MaxMetainfoBytes = size};
  MetadataLimits below{.MaxMetainfoBytes = size - 1};
  dir.Write("t.torrent", t.metainfo);

  EXPECT_TRUE(ParseTorrentFile(dir.File("t.torrent"), exact));
  auto big = ParseTorrentFile(dir.File("t.torrent"), below);
  ASSERT_FALSE(big);
  EXPECT_EQ(metainfoCoded(big.error()).code, kErrMetainfoTooLarge);
  EXPECT_EQ(metainfoCoded(big.error()).operation, "read_torrent_file");
  EXPECT_EQ(metainfoCoded(big.error()).message, fmt::format("torrent 文件超过 {} 字节", size - 1));
  // The error also records which file was refused.
  EXPECT_EQ(CodedErrorOf(big.error())->path, dir.File("t.torrent"));

  // Reading uses up a stream, so each attempt needs its own.
  std::istringstream exact_in(t.metainfo), big_in(t.metainfo);
  EXPECT_TRUE(ParseTorrentReader(&exact_in, exact));
  auto from_reader = ParseTorrentReader(&big_in, below);
  ASSERT_FALSE(from_reader);
  EXPECT_EQ(metainfoCoded(from_reader.error()).code, kErrMetainfoTooLarge);
  EXPECT_EQ(metainfoCoded(from_reader.error()).operation, "parse_torrent");
  // A null reader gives an error instead of a crash.
  EXPECT_EQ(metainfoCoded(ParseTorrentReader(nullptr).error()).message, "torrent reader 不能为空");
  EXPECT_EQ(metainfoCoded(ParseTorrentBytes(t.metainfo, below).error()).code, kErrMetainfoTooLarge);

  auto missing = ParseTorrentFile(dir.File("none.torrent"));
  ASSERT_FALSE(missing);
  // A file that cannot be read shares the code of a malformed torrent; the operation tells the two
  // apart.
  EXPECT_EQ(metainfoCoded(missing.error()).code, kErrInvalidMetainfo);
  EXPECT_EQ(metainfoCoded(missing.error()).operation, "read_torrent_file");

  // An all-zero record is the defaults.
  const MetadataLimits d = NormalizeMetadataLimits({});
  // 20 MiB for the torrent as a whole and 16 MiB for its info dictionary.
  EXPECT_EQ(d.MaxMetainfoBytes, 20971520);
  EXPECT_EQ(d.MaxInfoBytes, 16777216);
  EXPECT_EQ(d.MaxFiles, 100000);
  EXPECT_EQ(d.MaxPieces, 4000000);
  EXPECT_EQ(d.MaxTrackers, 256);
  EXPECT_EQ(d.MaxTrackerBytes, 4096);
  EXPECT_EQ(d.MaxMagnetBytes, 65536);
  // Fields are normalized one by one: the negative file count falls back to its default while the
  // valid 7 beside it is kept.
  EXPECT_EQ(NormalizeMetadataLimits({.MaxFiles = -3, .MaxPieces = 7}).MaxPieces, 7);
  EXPECT_EQ(NormalizeMetadataLimits({.MaxFiles = -3}).MaxFiles, 100000);

  // A real 20 MiB file passes the size check; one byte more does not.
  std::string padded = t.metainfo;
  padded.resize(20971520, 'x');  // trailing bytes: a decode error, not a size error
  dir.Write("max.torrent", padded);
  EXPECT_EQ(metainfoCoded(ParseTorrentFile(dir.File("max.torrent")).error()).code, kErrInvalidMetainfo);
  padded.push_back('x');
  dir.Write("max.torrent", padded);
  EXPECT_EQ(metainfoCoded(ParseTorrentFile(dir.File("max.torrent")).error()).code, kErrMetainfoTooLarge);
}

// A v1 single-file metainfo around the given info fields.
lt::entry v1Info(int64_t length = 10, int piece_length = 16384) {
  lt::entry info(lt::entry::dictionary_t);
  info["name"] = "a.bin";
  info["length"] = length;
  info["piece length"] = piece_length;
  // One 20-byte hash per piece, rounded up: (10 + 16383) / 16384 = 1 for the defaults, so 20
  // bytes. A wrong number of hashes would be refused before the fields under test are reached.
  info["pieces"] = std::string(20 * static_cast<size_t>((length + piece_length - 1) / piece_length), 'h');
  return info;
}

// The extra top-level fields are taken by value, so the caller's entry does not gain an info key.
std::string withInfo(const lt::entry& info, lt::entry extra = lt::entry(lt::entry::dictionary_t)) {
  extra["info"] = info;
  return testing::Bencode(extra);
}

TEST(ParseTorrentTest, TrackersAndDisplayTexts) {
  struct Case {
    std::string announce;
    std::vector<std::vector<std::string>> tiers;
    std::vector<std::string> want;
    std::string want_error = "";
  };
  // In turn: the list wins over the single announce URL; a list with nothing but blanks falls back
  // to it; URLs that differ in scheme or host case merge into the first after trimming; an
  // unsupported scheme fails the whole torrent.
  const Case cases[] = {
      {"udp://announce.example:1/a", {{"udp://list.example:1/a"}}, {"udp://list.example:1/a"}},
      {"udp://announce.example:1/a", {{""}, {}}, {"udp://announce.example:1/a"}},
      {"", {{"HTTP://Case.Example/a", "http://case.example/a", " udp://x.example:2 "}},
       {"HTTP://Case.Example/a", "udp://x.example:2"}},
      {"", {{"ftp://x.example/a"}}, {}, "不支持的 Tracker scheme: \"ftp\""},
  };
  for (const auto& c : cases) {
    lt::entry top(lt::entry::dictionary_t);
    // Empty inputs leave the key out altogether, so the parser sees it as absent rather than
    // blank.
    if (!c.announce.empty()) top["announce"] = c.announce;
    if (!c.tiers.empty()) {
      lt::entry::list_type tiers;
      for (const auto& tier : c.tiers) {
        lt::entry::list_type urls(tier.begin(), tier.end());
        tiers.emplace_back(urls);
      }
      top["announce-list"] = tiers;
    }
    auto src = ParseTorrentBytes(withInfo(v1Info(), top));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(src);
      EXPECT_EQ(metainfoCoded(src.error()).message, c.want_error);
      EXPECT_EQ(metainfoCoded(src.error()).operation, "validate_trackers");
      // Nothing was parsed, so there is no tracker list to compare.
      continue;
    }
    ASSERT_TRUE(src) << src.error().Message();
    EXPECT_EQ(src->Meta.Trackers, c.want);
  }
  // 257 entries fail even when one is empty.
  lt::entry top(lt::entry::dictionary_t);
  lt::entry::list_type tier;
  // One blank plus 256 real URLs make 257. The real ones alone would just meet the limit, so the
  // count has to include blanks.
  tier.emplace_back(std::string());
  for (int i = 0; i < 256; ++i) tier.emplace_back(fmt::format("udp://t{}.example:1", i));
  top["announce-list"] = lt::entry::list_type{lt::entry(tier)};
  auto many = ParseTorrentBytes(withInfo(v1Info(), top));
  ASSERT_FALSE(many);
  EXPECT_EQ(metainfoCoded(many.error()).code, kErrMetadataLimit);
  EXPECT_EQ(metainfoCoded(many.error()).message, "Tracker 数超过 256");

  lt::entry texts(lt::entry::dictionary_t);
  // The explicit length keeps the NUL inside the text. It covers ten characters and the literal's
  // terminator, so the input ends in a space and a second NUL, and both must be gone from the
  // result.
  texts["comment"] = std::string("  a\0b\xff\xfe c ", 11);
  texts["created by"] = "\xe4\xb8";  // a cut-off character
  auto src = ParseTorrentBytes(withInfo(v1Info(), texts));
  ASSERT_TRUE(src);
  // The two invalid bytes in a row become one replacement character, not two.
  EXPECT_EQ(src->Meta.Comment, "ab\xEF\xBF\xBD c");
  EXPECT_EQ(src->Meta.CreatedBy, "\xEF\xBF\xBD");
}

TEST(ParseTorrentTest, NamesAndPathsAreMadeSafe) {
  lt::entry info(lt::entry::dictionary_t);
  // The name.utf-8 field takes precedence, and its trailing dot and space are stripped.
  info["name"] = "bad:name";
  info["name.utf-8"] = "好 名字. ";
  info["piece length"] = 16384;
  // The three files add up to 3 + 3 + 100 = 106 bytes, which fit in one piece and need one hash.
  info["pieces"] = std::string(20, 'h');
  lt::entry::list_type files;
  auto file = [](std::vector<std::string> path, int64_t length, std::string attr = "") {
    lt::entry f(lt::entry::dictionary_t);
    f["length"] = length;
    f["path"] = lt::entry::list_type(path.begin(), path.end());
    if (!attr.empty()) f["attr"] = attr;
    return f;
  };
  // CON is a reserved device name on Windows, with or without an extension, so the local path gets
  // an underscore. The next file differs just in case and would collide on a case-insensitive
  // disk, so it gets " (1)" before the extension.
  files.push_back(file({"Dir", "CON.txt"}, 3));
  files.push_back(file({"dir", "con.TXT"}, 3));
  files.push_back(file({".pad", "100"}, 100, "p"));
  info["files"] = files;
  auto src = ParseTorrentBytes(withInfo(info));
  ASSERT_TRUE(src) << src.error().Message();
  EXPECT_EQ(src->Meta.Name, "好 名字");
  ASSERT_EQ(src->Meta.Files.size(), 3u);
  EXPECT_EQ(src->Meta.Files[0].RelativePath, "Dir/_CON.txt");
  EXPECT_EQ(src->Meta.Files[1].RelativePath, "dir/_con (1).TXT");
  // The source path below keeps the torrent's own spelling; the changes apply to the local path
  // alone.
  EXPECT_EQ(src->Meta.Files[1].SourcePath, "dir/con.TXT");
  EXPECT_TRUE(src->Meta.Files[2].Padding);
  EXPECT_EQ(src->Meta.Files[2].Priority, "skip");
  EXPECT_EQ(src->Meta.TorrentSize, 106);

  // A parent reference, an empty component, an absolute path and a drive prefix are refused
  // outright, not repaired as the reserved name above is.
  for (const auto& evil : std::vector<std::vector<std::string>>{{"..", "etc"}, {"a", ""}, {"/abs"}, {"C:", "x"}}) {
    lt::entry bad = info;
    // Six bytes still fit in the single piece, so the path is the one thing wrong.
    bad["files"] = lt::entry::list_type{file(evil, 6)};
    auto r = ParseTorrentBytes(withInfo(bad));
    ASSERT_FALSE(r) << evil.front();
    EXPECT_EQ(metainfoCoded(r.error()).code, kErrPathEscape) << evil.front();
  }
}

}  // namespace
}  // namespace qorv::torrent

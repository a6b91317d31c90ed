// Metainfo from strangers that must be refused, each with its coded error.

#include <functional>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "torrent/core/error.h"
#include "torrent/core/metainfo.h"
#include "torrent/support/torrent_maker.h"

namespace qorv::torrent {
namespace {

using testing::Bencode;
using testing::DecodeEntry;
using testing::Flavor;
using testing::MakeTorrent;
using testing::TorrentRecipe;

// Three empty strings stand for an accepted torrent, which lets a table row expect success with an
// empty code.
struct Outcome {
  std::string code, operation, message;
};
// Folds success and failure into one comparable value. An uncoded error gets the code "<uncoded>",
// which matches no row of the tables.
Outcome outcome(const Result<PreviewSource>& r) {
  if (r) return {"", "", ""};
  const CodedError* rec = CodedErrorOf(r.error());
  if (!rec) return {"<uncoded>", "", r.error().Message()};
  return {rec->code, rec->operation, rec->Message()};
}

// The generated torrents the mutations start from (made once).
class MalformedMetainfoTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once, before the first test of the suite. Both torrents come from one
  // recipe that differs in flavour alone, and each is written to its own subfolder.
  static void SetUpTestSuite() {
    dir_ = new qorv::testing::TempDir();
    TorrentRecipe r;
    r.flavor = Flavor::kHybrid;
    hybrid_ = new lt::entry(DecodeEntry(MakeTorrent(r, dir_->path() + "/h").metainfo));
    r.flavor = Flavor::kV2;
    v2_ = new lt::entry(DecodeEntry(MakeTorrent(r, dir_->path() + "/v2").metainfo));
  }
  static void TearDownTestSuite() {
    delete hybrid_;
    delete v2_;
    delete dir_;
  }
  // Shared by the tests of the suite, so a test has to change a copy: an edit made through these
  // pointers would leak into later cases.
  static qorv::testing::TempDir* dir_;
  static lt::entry* hybrid_;
  static lt::entry* v2_;
};
qorv::testing::TempDir* MalformedMetainfoTest::dir_ = nullptr;
lt::entry* MalformedMetainfoTest::hybrid_ = nullptr;
lt::entry* MalformedMetainfoTest::v2_ = nullptr;

// A minimal v1 torrent that parses as it stands. Ten bytes in pieces of 4 make 3 pieces (4 + 4 +
// 2), and 3 hashes of 20 bytes give the 60 filler bytes. The filler is accepted because parsing
// has no file content to hash against.
lt::entry malformedV1Info() {
  lt::entry info(lt::entry::dictionary_t);
  info["name"] = "a.bin";
  info["length"] = 10;
  info["piece length"] = 4;
  info["pieces"] = std::string(60, 'h');
  return info;
}

// The info dictionary is the sole top-level key, so a refusal can't come from trackers or other
// optional fields.
std::string malformedWithInfo(const lt::entry& info) {
  lt::entry top(lt::entry::dictionary_t);
  top["info"] = info;
  return Bencode(top);
}

// An info dictionary of a v2 file tree holding one empty file at `depth`.
lt::entry deepV2Info(int depth) {
  // The tree is built from the inside out. The file's length sits in a nested dictionary, apart
  // from the named children. Being empty, the file needs neither a pieces root nor a piece layer,
  // so the info is valid without further keys.
  lt::entry leaf(lt::entry::dictionary_t);
  leaf[""] = lt::entry(lt::entry::dictionary_t);
  leaf[""]["length"] = 0;
  lt::entry node = leaf;
  // Each turn wraps the node in one more "d", so depth 1 is the file "d" and depth 2 is the file
  // "d" in a folder "d".
  for (int i = depth; i > 0; --i) {
    lt::entry parent(lt::entry::dictionary_t);
    parent["d"] = node;
    node = parent;
  }
  lt::entry info(lt::entry::dictionary_t);
  info["file tree"] = node;
  info["meta version"] = 2;
  info["name"] = "deep";
  info["piece length"] = 16384;
  return info;
}

// With an empty file no hash depends on the piece length, so changing it tests that rule alone.
// 16384 and 64 << 20 = 67108864 are the accepted ends. 24576 lies between them but is no power of
// two; 128 << 20 is one but exceeds the cap, which gives the limit code instead of the invalid
// one.
lt::entry v2WithPieceLength(int64_t piece_length) {
  lt::entry info = deepV2Info(1);
  info["piece length"] = piece_length;
  return info;
}

// Covers faults in the encoding itself. Several rows are raw strings because an lt::entry
// dictionary keeps its keys sorted and unique, so it can't produce a duplicate or unsorted key.
TEST_F(MalformedMetainfoTest, HandMadeBencode) {
  const std::string kInvalid(kErrInvalidMetainfo), kLimit(kErrMetadataLimit);
  struct Case {
    const char* name;
    std::string bytes;
    std::string want_code;
    std::string want_message;  // "" checks the code only
  };
  const std::string good = malformedWithInfo(malformedV1Info());
  // Encoded on its own because the info limit measures this dictionary, not the whole torrent.
  const std::string info_bytes = Bencode(malformedV1Info());
  // The truncated row loses the last hash byte and the two closing "e" marks, so the string and
  // both dictionaries are left incomplete.
  const Case cases[] = {
      {"empty", "", kInvalid, "torrent 内容为空"},
      {"truncated", good.substr(0, good.size() - 3), kInvalid, ""},
      {"trailing data", good + "x", kInvalid, ""},
      {"not a dictionary", "li1ee", kInvalid, ""},
      {"no info", "d8:announce3:urle", kInvalid, "torrent 缺少 info 字典"},
      {"only an info key elsewhere", "d8:announce4:infoe", kInvalid, "torrent 缺少 info 字典"},
      {"info of another type", "d4:info4:abcde", kInvalid, ""},
      {"duplicate key", "d4:infod6:lengthi1e6:lengthi2e4:name1:a12:piece lengthi4e6:pieces20:"
                        "aaaaaaaaaaaaaaaaaaaaee", kInvalid, "bencode 字典键重复: \"length\""},
      {"unsorted key", "d4:infod4:name1:a6:lengthi1e12:piece lengthi4e6:pieces20:aaaaaaaaaaaaaaaaaaaaee",
       kInvalid, "bencode 字典键未排序: \"length\""},
      {"name of wrong type", "d4:infod6:lengthi1e4:namei5e12:piece lengthi4e6:pieces20:aaaaaaaaaaaaaaaaaaaaee",
       kInvalid, "bencode 字段 \"name\" 类型错误，应为 字符串"},
      {"files of wrong type", "d4:infod5:files3:abc4:name1:a12:piece lengthi4e6:pieces0:ee", kInvalid, ""},
      {"announce-list of wrong type", "d13:announce-listi1e4:infod6:lengthi1e4:name1:a12:piece lengthi4e6:pieces20:"
                                      "aaaaaaaaaaaaaaaaaaaaee", kInvalid, ""},
  };
  // The info dictionary one byte past its bound.
  MetadataLimits info_limit{.MaxInfoBytes = static_cast<int64_t>(info_bytes.size()) - 1};
  EXPECT_EQ(outcome(ParseTorrentBytes(good, info_limit)).message,
            fmt::format("info dictionary 必须在 1 到 {} 字节之间", info_bytes.size() - 1));
  // A limit equal to the size is accepted: the bound is inclusive.
  EXPECT_TRUE(ParseTorrentBytes(good, {.MaxInfoBytes = static_cast<int64_t>(info_bytes.size())}));
  for (const auto& c : cases) {
    Outcome o = outcome(ParseTorrentBytes(c.bytes));
    EXPECT_EQ(o.code, c.want_code) << c.name << ": " << o.message;
    // Failures at this stage carry the operation "parse_torrent"; the structure rules in the next
    // test report "validate_metainfo".
    EXPECT_EQ(o.operation, "parse_torrent") << c.name;
    if (!c.want_message.empty()) {
      EXPECT_EQ(o.message, c.want_message) << c.name;
    }
  }
}

// Here the bencode is well formed and the content breaks a rule. Each row takes a base info,
// applies one change, and expects the message of that rule. The baseline rows prove that the bases
// are accepted unchanged, so a refusal comes from the change or the row's limit.
TEST_F(MalformedMetainfoTest, StructureRules) {
  const std::string kInvalid(kErrInvalidMetainfo), kLimit(kErrMetadataLimit);
  using Mutate = std::function<void(lt::entry&)>;
  struct Case {
    const char* name;
    // A function rather than a value, so each row starts from a fresh info.
    std::function<lt::entry()> base;
    Mutate change;
    std::string want_code;  // "" accepts
    std::string want_message = "";
    // Zero fields fall back to the default limits, so a row sets just the bound it tests.
    MetadataLimits limits = {};
  };
  auto v1 = [] { return malformedV1Info(); };
  // Returns by value: the lambda's deduced type drops the reference, so rows edit a copy and the
  // shared torrent stays intact.
  auto hybrid = [&] { return (*hybrid_)["info"]; };
  // In the v1 rows 59 bytes are no multiple of 20, while 40 bytes are two whole hashes where three
  // pieces are expected. The first fails on the hash size and the second on the count.
  const Case cases[] = {
      {"v1 baseline", v1, [](lt::entry&) {}, ""},
      {"meta version 1", v1, [](lt::entry& i) { i["meta version"] = 1; }, kInvalid, "不支持的 meta version 1"},
      {"meta version 3", v1, [](lt::entry& i) { i["meta version"] = 3; }, kInvalid, "不支持的 meta version 3"},
      {"piece length 0", v1, [](lt::entry& i) { i["piece length"] = 0; }, kInvalid, "分片长度必须大于 0"},
      {"hash bytes", v1, [](lt::entry& i) { i["pieces"] = std::string(59, 'h'); }, kInvalid,
       "v1 分片哈希字节长度不是 SHA-1 长度的整数倍"},
      {"hash count", v1, [](lt::entry& i) { i["pieces"] = std::string(40, 'h'); }, kInvalid,
       "v1 分片数不匹配: 期望 3，实际 2"},
      {"negative length", v1, [](lt::entry& i) { i["length"] = -1; }, kInvalid, "v1 文件大小为负数或总大小溢出"},
      {"too many v1 pieces", v1, [](lt::entry&) {}, kLimit, "分片数超过 2", {.MaxPieces = 2}},
      {"symlink entry", v1,
       [](lt::entry& i) {
         // The single entry keeps the total of 10 bytes, so the three hashes still fit and the
         // attribute is what gets refused.
         lt::entry f(lt::entry::dictionary_t);
         f["length"] = 10;
         f["path"] = lt::entry::list_type{lt::entry("x")};
         f["attr"] = "l";
         i["files"] = lt::entry::list_type{f};
       },
       kInvalid, "v1 文件列表包含符号链接条目"},
      {"too many v1 files", v1,
       [](lt::entry& i) {
         // Two files of 5 bytes keep the total at 10 and the piece count at 3, which leaves the
         // file limit as the one broken rule.
         lt::entry f(lt::entry::dictionary_t);
         f["length"] = 5;
         f["path"] = lt::entry::list_type{lt::entry("x")};
         lt::entry g = f;
         g["path"] = lt::entry::list_type{lt::entry("y")};
         i["files"] = lt::entry::list_type{f, g};
       },
       kLimit, "v1 文件数超过 1", {.MaxFiles = 1}},
      {"v2 16 KiB pieces", [] { return v2WithPieceLength(16384); }, [](lt::entry&) {}, ""},
      {"v2 64 MiB pieces", [] { return v2WithPieceLength(64 << 20); }, [](lt::entry&) {}, ""},
      {"v2 8 KiB pieces", [] { return v2WithPieceLength(8192); }, [](lt::entry&) {}, kInvalid,
       "v2 分片长度必须是不小于 16384 的 2 的幂"},
      {"v2 24 KiB pieces", [] { return v2WithPieceLength(24576); }, [](lt::entry&) {}, kInvalid,
       "v2 分片长度必须是不小于 16384 的 2 的幂"},
      {"v2 128 MiB pieces", [] { return v2WithPieceLength(128 << 20); }, [](lt::entry&) {}, kLimit,
       "v2 分片长度超过产品上限 67108864"},
      {"depth 256", [] { return deepV2Info(256); }, [](lt::entry&) {}, ""},
      {"depth 257", [] { return deepV2Info(257); }, [](lt::entry&) {}, kLimit, "v2 file tree 路径层级超过 256"},
      {"folder with a length", [] { return deepV2Info(2); },
       [](lt::entry& i) {
         // In the depth 2 tree the outer "d" already holds a child. Giving it a length as well
         // makes it folder and file at once.
         i["file tree"]["d"][""] = lt::entry(lt::entry::dictionary_t);
         i["file tree"]["d"][""]["length"] = 5;
       },
       kInvalid, "v2 目录节点同时包含文件属性: \"d\""},
      {"empty file with a root", [] { return deepV2Info(1); },
       [](lt::entry& i) { i["file tree"]["d"][""]["pieces root"] = std::string(32, 'r'); }, kInvalid,
       "v2 空文件不得包含 pieces root: \"d\""},
      {"short root", [] { return deepV2Info(1); },
       [](lt::entry& i) {
         // The length has to be non-zero here: on an empty file a root of any size would break the
         // previous row's rule instead.
         i["file tree"]["d"][""]["length"] = 5;
         i["file tree"]["d"][""]["pieces root"] = std::string(31, 'r');
       },
       kInvalid, "v2 非空文件 pieces root 必须为 32 字节: \"d\""},
      {"negative v2 length", [] { return deepV2Info(1); },
       [](lt::entry& i) { i["file tree"]["d"][""]["length"] = -5; }, kInvalid, "v2 文件大小为负数或总大小溢出"},
      {"too many v2 pieces", [] { return deepV2Info(1); },
       [](lt::entry& i) {
         // Three full pieces against a limit of 2. The root has its proper 32 bytes, and no piece
         // layers are supplied, so the expected message also shows that the count is reported
         // ahead of missing layers.
         i["file tree"]["d"][""]["length"] = 3 * 16384;
         i["file tree"]["d"][""]["pieces root"] = std::string(32, 'r');
       },
       kLimit, "v2 分片数超过 2", {.MaxPieces = 2}},
      {"too many v2 files", [] { return deepV2Info(1); },
       [](lt::entry& i) { i["file tree"]["e"] = i["file tree"]["d"]; }, kLimit, "v2 文件数超过 1", {.MaxFiles = 1}},
      {"hybrid baseline", hybrid, [](lt::entry&) {}, ""},
      {"hybrid without its inner pad", hybrid,
       [](lt::entry& i) {
         // Entry 0 is a file, entry 1 the pad after it, entry 2 the next file, and the last entry
         // the tail pad. Without entry 1 the next file no longer starts where the v2 layout puts
         // it.
         auto& files = i["files"].list();
         files.erase(files.begin() + 1);
       },
       kInvalid, "hybrid v1/v2 文件路径、长度、顺序或 padding 对齐不一致"},
      {"hybrid ending at its last file", hybrid, [](lt::entry& i) { i["files"].list().pop_back(); }, ""},
      {"hybrid lengths disagree", hybrid,
       [](lt::entry& i) {
         // The pad gives up the byte that the file gains, so the total and the start of the next
         // file stay the same and only the lengths disagree with the tree.
         auto& files = i["files"].list();
         files[0]["length"] = files[0]["length"].integer() + 1;
         files[1]["length"] = files[1]["length"].integer() - 1;
       },
       kInvalid, "hybrid v1/v2 文件路径、长度、顺序或 padding 对齐不一致"},
      {"hybrid paths disagree", hybrid,
       [](lt::entry& i) { i["files"].list()[0]["path"] = lt::entry::list_type{lt::entry("other.bin")}; }, kInvalid,
       "hybrid v1/v2 文件路径、长度、顺序或 padding 对齐不一致"},
      {"hybrid v1 file missing from the tree", hybrid,
       [](lt::entry& i) {
         // Without its pad attribute the entry counts as content, and the v2 tree has no file
         // named "extra" to match it.
         lt::entry& tail = i["files"].list().back();  // the tail pad becomes a real file
         tail.dict().erase("attr");
         tail["path"] = lt::entry::list_type{lt::entry("extra")};
       },
       kInvalid, "hybrid v1 文件列表包含 v2 file tree 中不存在的文件"},
      {"hybrid v2 file missing from the list", hybrid,
       [](lt::entry& i) { i["files"].list()[2]["attr"] = "p"; }, kInvalid, "hybrid v1 文件列表未覆盖全部 v2 文件"},
      {"hybrid tail off the boundary", hybrid, [](lt::entry& i) { i["files"].list().back()["length"] = 100; },
       kInvalid, "hybrid v1 尾部 padding 未与 v2 Piece 边界对齐"},
      {"hybrid piece counts", hybrid,
       [](lt::entry& i) {
         // Adds a sixth hash and grows the tail pad by 16384 bytes, exactly one piece. The v1 side
         // stays consistent and the tail stays on a piece boundary, so the rule left to fail is
         // the comparison with the five v2 pieces.
         std::string p = i["pieces"].string();
         i["pieces"] = p + std::string(20, 'x');
         auto& files = i["files"].list();
         files.back()["length"] = files.back()["length"].integer() + 16384;
       },
       kInvalid, "hybrid v1/v2 分片数不一致: v1=6 v2=5"},
  };
  for (const auto& c : cases) {
    lt::entry info = c.base();
    c.change(info);
    // Hybrids keep their piece layers, which every v2 file needs.
    lt::entry top = std::string_view(c.name).starts_with("hybrid") ? *hybrid_ : lt::entry(lt::entry::dictionary_t);
    // Replaces just the info; a hybrid keeps its other top-level keys. That choice goes by the
    // row's name, so a new hybrid row must start with "hybrid" or it loses its piece layers.
    top["info"] = info;
    Outcome o = outcome(ParseTorrentBytes(Bencode(top), c.limits));
    EXPECT_EQ(o.code, c.want_code) << c.name << ": " << o.message;
    // An accepted torrent has no operation or message to compare.
    if (!c.want_code.empty()) {
      EXPECT_EQ(o.operation, "validate_metainfo") << c.name;
      if (!c.want_message.empty()) {
        EXPECT_EQ(o.message, c.want_message) << c.name;
      }
    }
  }
}

TEST_F(MalformedMetainfoTest, PieceLayersAreCheckedAgainstTheirRoots) {
  const lt::entry& base = *v2_;
  ASSERT_EQ(base["piece layers"].dict().size(), 2u);  // a.bin (3 pieces) and b.bin (2 pieces)
  // The unchanged torrent must pass, or the refusals below would prove nothing about the edits.
  EXPECT_TRUE(ParseTorrentBytes(Bencode(base)));
  struct Case {
    const char* name;
    std::function<void(lt::entry&)> change;
    std::string want_code;
    std::string want_message;
    MetadataLimits limits = {};
  };
  // The explicit reference return matters: a deduced type would hand back a copy, and the edits
  // would be lost. Layers are keyed by root hash, so which file comes first depends on the hashes
  // and not on the file names.
  auto firstLayer = [](lt::entry& e) -> lt::entry& { return e["piece layers"].dict().begin()->second; };
  // A layer holds one 32-byte hash per piece: 96 bytes for three pieces or 64 for two.
  const size_t first_len = base["piece layers"].dict().begin()->second.string().size();
  // The short layer loses exactly one hash. The flipped one keeps its length and changes a single
  // bit, so it passes the length check and has to be caught by recomputing the root.
  const Case cases[] = {
      {"short layer", [&](lt::entry& e) { firstLayer(e).string().resize(first_len - 32); },
       std::string(kErrInvalidMetainfo), ""},
      {"flipped hash", [&](lt::entry& e) { firstLayer(e).string()[5] ^= 1; }, std::string(kErrInvalidMetainfo), ""},
      {"missing layer", [](lt::entry& e) { e["piece layers"].dict().erase(e["piece layers"].dict().begin()); },
       std::string(kErrInvalidMetainfo), "v2 分片层尚未完整到达"},
      {"layers over the limit", [](lt::entry&) {}, std::string(kErrMetadataLimit), "v2 Piece Layers 总大小超过 100",
       {.MaxMetainfoBytes = 100}},
  };
  // A one-piece file's root is its piece hash: it needs no layer.
  qorv::testing::TempDir small_dir;
  TorrentRecipe small;
  small.flavor = Flavor::kV2;
  // With 16384-byte pieces the first file fits in one and the second needs three, so a single
  // layer is expected.
  small.files = {{"small.bin", 10000}, {"big.bin", 40000}};
  lt::entry one = DecodeEntry(MakeTorrent(small, small_dir.path()).metainfo);
  ASSERT_EQ(one["piece layers"].dict().size(), 1u);
  EXPECT_TRUE(ParseTorrentBytes(Bencode(one)));
  for (const auto& c : cases) {
    lt::entry e = base;
    c.change(e);
    std::string bytes = Bencode(e);
    MetadataLimits limits = c.limits;
    Outcome o;
    // Five hashes of 32 bytes make 160 bytes of layers, above the limit of 100. The steps below
    // decode without a limit and pass it to MetadataFromInfo directly.
    if (limits.MaxMetainfoBytes) {
      // The file-size bound would refuse first; check the layers alone.
      auto decoded = DecodeMetainfo(bytes);
      ASSERT_TRUE(decoded);
      lt::bdecode_node holder;
      auto info = DecodeInfo(decoded->info_raw, holder);
      ASSERT_TRUE(info);
      auto r = MetadataFromInfo(*decoded, *info, decoded->info_raw, "torrent", limits);
      ASSERT_FALSE(r) << c.name;
      // The operation stays empty because this test compares code and message alone.
      o = {CodedErrorOf(r.error())->code, "", CodedErrorOf(r.error())->Message()};
    } else {
      o = outcome(ParseTorrentBytes(bytes));
    }
    EXPECT_EQ(o.code, c.want_code) << c.name << ": " << o.message;
    if (!c.want_message.empty()) {
      EXPECT_EQ(o.message, c.want_message) << c.name;
    }
    // These messages contain the file name, which depends on which layer sorts first, so the fixed
    // parts are matched at the start and, for lengths, at the end.
    if (std::string_view(c.name) == "short layer") {
      EXPECT_TRUE(o.message.starts_with("v2 Piece Layer 长度不匹配: 文件=\"")) << o.message;
      EXPECT_TRUE(o.message.ends_with(fmt::format("期望={} 实际={}", first_len, first_len - 32))) << o.message;
    }
    if (std::string_view(c.name) == "flipped hash") {
      EXPECT_TRUE(o.message.starts_with("v2 Piece Layer root 不匹配: 文件=\"")) << o.message;
    }
  }
}

}  // namespace
}  // namespace qorv::torrent

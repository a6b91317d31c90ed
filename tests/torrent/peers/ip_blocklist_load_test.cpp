/*
 * Checks how an IP blocklist file is turned into a snapshot that can be searched, and which files
 * are refused with which message. The fixture writes text into a temporary directory and passes
 * the path to PrepareIPBlocklist, whose result holds either the snapshot or an error. The tests
 * then look at rule counts, descriptions and lookups, or compare the error text in full. The size,
 * line and rule limits are each tried at the limit and just above it.
 */
#include "torrent/peers/ip_blocklist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qorv::torrent {
namespace {

// The parse result is dereferenced unchecked, so pass only text that is a valid address.
BlocklistAddress addr(const char* text) { return *detail::parseBlocklistAddress(text); }

class IPBlocklistLoadTest : public ::testing::Test {
 protected:
  // Writes `content` to a file and loads it.
  Result<PreparedIPBlocklist> load(const std::string& content) {
    dir_.Write("list.txt", content);
    return PrepareIPBlocklist(dir_.File("list.txt"), clock_);
  }
  // The marker for success keeps a loaded list apart from every error text the tests expect.
  std::string errorOf(const std::string& content) {
    auto r = load(content);
    return r ? std::string("<loaded>") : r.error().Message();
  }

  qorv::testing::TempDir dir_;
  FakeClock clock_;
};

TEST_F(IPBlocklistLoadTest, FileContentTable) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // empty: loads
    size_t rules;
  } cases[] = {
      {"only comments", "\n# a\n; b\n   \n", "BT IP blocklist 未包含有效规则；如需禁用请清空路径", 0},
      {"bom on line 1", "\xEF\xBB\xBF" "1.2.3.4\n", "", 1},
      {"bom on line 2", "# c\n\xEF\xBB\xBF" "1.2.3.4\n",
       "解析 BT IP blocklist 第 2 行失败: 仅支持 CIDR、单 IP 或 start-end 范围", 0},
      {"error line counts comments", "#1\n#2\n\n;4\n#5\n\n1.2.3.9-1.2.3.4\n",
       "解析 BT IP blocklist 第 7 行失败: 范围起始 IP 大于结束 IP", 0},
      {"crlf and last line unterminated", "1.2.3.4\r\n5.6.7.8/24\r\n::1", "", 3},
      {"overlaps merge", "A:1.0.0.0-1.0.0.10\nB:1.0.0.5-1.0.0.20\nC:1.0.0.21-1.0.0.30\n", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = load(c.content);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->snapshot->RuleCount(), c.rules);
    EXPECT_EQ(r->snapshot->SourceSize(), int64_t(c.content.size()));
    EXPECT_EQ(r->snapshot->LoadedAt(), clock_.Now());
    EXPECT_EQ(r->snapshot->ConfiguredPath(), dir_.File("list.txt"));
    EXPECT_TRUE(r->snapshot->LoadError().empty());
  }
}

TEST_F(IPBlocklistLoadTest, MergedRangesAreFoundWithTheirDescriptions) {
  auto r = load("A:1.0.0.0-1.0.0.10\nB:1.0.0.5-1.0.0.20\nC:1.0.0.21-1.0.0.30\n2001:db8::/64\n");
  ASSERT_TRUE(r);
  const auto& s = *r->snapshot;
  EXPECT_EQ(s.Find(addr("1.0.0.20"))->description, detail::kMergedRangeDescription);
  // Touching the merged range does not cost C its own name. A rule without a name is described by
  // its own text, as the next line shows.
  EXPECT_EQ(s.Find(addr("1.0.0.21"))->description, "C");
  EXPECT_EQ(s.Find(addr("2001:db8::ffff"))->description, "2001:db8::/64");
  EXPECT_FALSE(s.Find(addr("1.0.0.31")).has_value());
  EXPECT_FALSE(s.Find(addr("2001:db8:0:1::")).has_value());
  EXPECT_EQ(s.Hits(), 0u);  // Find does not count
}

TEST_F(IPBlocklistLoadTest, EmptyPathSwitchesOffWithoutReadingAnything) {
  auto r = PrepareIPBlocklist("  \t ");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->snapshot->ConfiguredPath().empty());
  EXPECT_EQ(r->snapshot->RuleCount(), 0u);
}

TEST_F(IPBlocklistLoadTest, FilesThatAreNotUsable) {
  auto missing = PrepareIPBlocklist(dir_.File("absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            fmt::format("打开 BT IP blocklist 失败: open {}: No such file or directory", dir_.File("absent")));

  auto folder = PrepareIPBlocklist(dir_.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "BT IP blocklist 必须是普通文件");

  // A FIFO is refused at once; opening it must not wait for a writer.
  ASSERT_EQ(::mkfifo(dir_.File("fifo").c_str(), 0600), 0);
  auto fifo = PrepareIPBlocklist(dir_.File("fifo"));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "BT IP blocklist 必须是普通文件");
}

// A file of exactly `size` bytes: one rule, then comment lines of 1 KiB.
std::string fileOfSize(size_t size) {
  // `size` must be at least 8, the length of this rule line. For 64 MiB, 65535 comment lines of
  // 1024 bytes follow, and the last 1016 bytes are one unterminated comment.
  std::string s = "1.2.3.4\n";
  s.reserve(size);
  const std::string comment = "#" + std::string(1022, 'x') + "\n";
  while (s.size() + comment.size() <= size) s += comment;
  if (s.size() < size) s += "#" + std::string(size - s.size() - 1, 'y');
  return s;
}

TEST_F(IPBlocklistLoadTest, SizeLimitIsSixtyFourMebibytes) {
  auto at_limit = load(fileOfSize(kMaxIPBlocklistFileBytes));
  ASSERT_TRUE(at_limit) << at_limit.error().Message();
  EXPECT_EQ(at_limit->snapshot->SourceSize(), kMaxIPBlocklistFileBytes);

  // One byte more is refused by the size check before anything is read.
  dir_.Write("big.txt", "");
  // Extending the empty file sets its size without writing 64 MiB of data.
  ASSERT_EQ(::truncate(dir_.File("big.txt").c_str(), kMaxIPBlocklistFileBytes + 1), 0);
  auto over = PrepareIPBlocklist(dir_.File("big.txt"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "BT IP blocklist 超过 64 MiB 限制");
}

TEST_F(IPBlocklistLoadTest, LineLimitIsOneMebibyteWithItsLineEnd) {
  // "#", the filler and the line end add up to exactly the limit, so the extra "#" put in front
  // below makes the line one byte too long.
  const std::string longest = "#" + std::string(kMaxIPBlocklistLineBytes - 2, 'x') + "\n";
  EXPECT_EQ(errorOf(longest + "1.2.3.4\n"), "<loaded>");
  EXPECT_EQ(errorOf("#" + longest + "1.2.3.4\n"), "读取 BT IP blocklist 失败（单行上限 1024 KiB）: token too long");
  // Also when the over-long line is the last one and has no line end.
  EXPECT_EQ(errorOf("1.2.3.4\n#" + std::string(kMaxIPBlocklistLineBytes, 'x')),
            "读取 BT IP blocklist 失败（单行上限 1024 KiB）: token too long");
}

TEST_F(IPBlocklistLoadTest, RuleLimitCountsRangesBeforeMerging) {
  // Consecutive single addresses touch but never merge: a million ranges.
  std::string lines;
  lines.reserve(kMaxIPBlocklistRanges * 16);
  // Writes a number from 0 to 255 without leading zeros: 205 gives "2", then 20 % 10 = "0", then
  // "5".
  auto octet = [&](uint32_t v) {
    if (v >= 100) lines += char('0' + v / 100);
    if (v >= 10) lines += char('0' + v / 10 % 10);
    lines += char('0' + v % 10);
  };
  // The lower 24 bits of i become the last three octets, so each address is distinct; the last,
  // 999999, is 10.15.66.63.
  for (uint32_t i = 0; i < kMaxIPBlocklistRanges; ++i) {
    lines += "10.";
    octet((i >> 16) & 0xFF);
    lines += '.';
    octet((i >> 8) & 0xFF);
    lines += '.';
    octet(i & 0xFF);
    lines += '\n';
  }
  auto at_limit = load(lines);
  ASSERT_TRUE(at_limit) << at_limit.error().Message();
  EXPECT_EQ(at_limit->snapshot->RuleCount(), kMaxIPBlocklistRanges);

  // The added address repeats the first one and would vanish in a merge, yet it is refused as rule
  // 1000001.
  EXPECT_EQ(errorOf(lines + "10.0.0.0\n"), "BT IP blocklist 规则超过 1000000 条限制");
}

TEST(IPBlocklistPathTest, CanonicalPathIsAbsoluteAndClean) {
  EXPECT_EQ(*canonicalIPBlocklistPath("  "), "");
  EXPECT_EQ(*canonicalIPBlocklistPath(" /a/./b//c/../list.txt "), "/a/b/list.txt");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  // A relative path is resolved against the current working directory.
  EXPECT_EQ(*canonicalIPBlocklistPath("x/list.txt"), std::string(cwd) + "/x/list.txt");
}

}  // namespace
}  // namespace qorv::torrent

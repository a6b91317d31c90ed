/*
 * Checks the text side of the blocklist: one line of a list file becomes a rule, a non-rule or an
 * error kind, and a batch of ranges is sorted and folded. The tables state addresses as text and
 * turn them into values through addr, so the comparisons rest on the address parser as well. The
 * merge tests hand over descriptions as slices of one shared string and read them back from that
 * same string after the call.
 */
#include "torrent/peers/detail/ip_blocklist_parse.h"

#include <cstring>

#include <gtest/gtest.h>

namespace qorv::torrent::detail {
namespace {

// A text that does not parse marks the test as failed and still returns a default address, because
// a fatal ASSERT cannot be used in a function that returns a value.
BlocklistAddress addr(const char* text) {
  auto a = parseBlocklistAddress(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(BlocklistAddress{});
}

struct LineCase {
  const char* line;
  bool is_rule;
  const char* first;  // nullptr: no rule or an error
  const char* last;
  const char* description;
  BlocklistLineError error;
};

TEST(IPBlocklistLineTest, ParsesEachSyntaxAndNamesEachFault) {
  using E = BlocklistLineError;
  const LineCase cases[] = {
      {"", false, nullptr, nullptr, "", E::kNone},
      {"   \t ", false, nullptr, nullptr, "", E::kNone},
      {"  # 1.2.3.4", false, nullptr, nullptr, "", E::kNone},
      {"; comment", false, nullptr, nullptr, "", E::kNone},
      // CIDR: host bits are dropped, the line describes itself.
      {"10.1.2.3/8", true, "10.0.0.0", "10.255.255.255", "10.1.2.3/8", E::kNone},
      {" 2001:db8::1/32 ", true, "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db8::1/32", E::kNone},
      {"0.0.0.0/0", true, "0.0.0.0", "255.255.255.255", "0.0.0.0/0", E::kNone},
      {"1.2.3.4/32", true, "1.2.3.4", "1.2.3.4", "1.2.3.4/32", E::kNone},
      {"1.2.3.4", true, "1.2.3.4", "1.2.3.4", "1.2.3.4", E::kNone},
      {"2001:db8::5", true, "2001:db8::5", "2001:db8::5", "2001:db8::5", E::kNone},
      // Ranges, with descriptions that hold ":" and "-" themselves.
      {"Foo:Bar:1.2.3.4-1.2.3.9", true, "1.2.3.4", "1.2.3.9", "Foo:Bar", E::kNone},
      {" Some - Org : 1.2.3.4 - 1.2.3.5 ", true, "1.2.3.4", "1.2.3.5", "Some - Org", E::kNone},
      {"Desc:::1-::5", true, "::1", "::5", "Desc", E::kNone},
      {"1.2.3.4-1.2.3.9", true, "1.2.3.4", "1.2.3.9", "1.2.3.4-1.2.3.9", E::kNone},
      {":1.2.3.4-1.2.3.5", true, "1.2.3.4", "1.2.3.5", ":1.2.3.4-1.2.3.5", E::kNone},
      {"::ffff:1.2.3.4-1.2.3.9", true, "1.2.3.4", "1.2.3.9", "::ffff:1.2.3.4-1.2.3.9", E::kNone},
      {"1.2.3.4-::1", true, nullptr, nullptr, "", E::kFamilyMismatch},
      {"1.2.3.9-1.2.3.4", true, nullptr, nullptr, "", E::kStartAfterEnd},
      {"-1.2.3.4", true, nullptr, nullptr, "", E::kSyntax},
      {"1.2.3.4-", true, nullptr, nullptr, "", E::kSyntax},
      {"hello", true, nullptr, nullptr, "", E::kSyntax},
      {"01.2.3.4", true, nullptr, nullptr, "", E::kSyntax},
      {"1.2.3.4/33", true, nullptr, nullptr, "", E::kSyntax},
      {"fe80::1%eth0", true, nullptr, nullptr, "", E::kSyntax},
      {"Foo:1.2.3.4-1.2.3", true, nullptr, nullptr, "", E::kBadEnd},
      {"Foo-1.2.3.4", true, nullptr, nullptr, "", E::kBadStart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    BlocklistLine got = parseIPBlocklistLine(c.line);
    EXPECT_EQ(got.error, c.error);
    // Rows with an error are judged by the error kind alone; their is_rule value and null
    // addresses are not compared.
    if (c.error != E::kNone) continue;
    EXPECT_EQ(got.is_rule, c.is_rule);
    // Blank and comment rows end here: they must give no rule and no error, and have no addresses
    // to compare.
    if (c.first == nullptr) continue;
    EXPECT_EQ(got.first, addr(c.first));
    EXPECT_EQ(got.last, addr(c.last));
    EXPECT_EQ(got.description, c.description);
  }
  // These texts are compared in full, so a change of wording has to be made here too.
  EXPECT_EQ(lineErrorText(E::kSyntax), "仅支持 CIDR、单 IP 或 start-end 范围");
  EXPECT_EQ(lineErrorText(E::kFamilyMismatch), "范围两端的 IP 地址族不一致");
}

TEST(IPBlocklistLineTest, LongDescriptionWithManyColonsStaysLinear) {
  // Half a million colons before the address: each one is tried, none may
  // cost more than the longest address text.
  std::string line;
  // 1 << 19 rounds of "z:" put 524,288 colons and 1,048,576 bytes before the address. Parsing the
  // rest of the line at each colon would make the work grow with the square of that length. No
  // time limit is set, so such a change shows up as a very slow run.
  for (int i = 0; i < (1 << 19); ++i) line += "z:";
  line += "1.2.3.4-1.2.3.5";
  BlocklistLine got = parseIPBlocklistLine(line);
  EXPECT_EQ(got.error, BlocklistLineError::kNone);
  EXPECT_EQ(got.first, addr("1.2.3.4"));
}

TEST(IPBlocklistAddressTest, FamiliesAndForms) {
  EXPECT_EQ(blocklistIPFamily(addr("1.2.3.4")), 4);
  EXPECT_EQ(blocklistIPFamily(addr("::ffff:1.2.3.4")), 4);
  // The mapped form and the plain form must be one value, or a rule written in one form would miss
  // peers reported in the other.
  EXPECT_EQ(addr("::ffff:1.2.3.4"), addr("1.2.3.4"));
  EXPECT_EQ(blocklistIPFamily(addr("::1")), 6);
  const uint8_t v4[4] = {1, 2, 3, 4};
  EXPECT_EQ(normalizedBlocklistIP(v4), addr("1.2.3.4"));
  // Five bytes fit neither address family, so the result is empty and not a shortened address.
  const uint8_t five[5] = {};
  EXPECT_FALSE(normalizedBlocklistIP(five).has_value());
}

struct RangeSpec {
  const char* first;
  const char* last;
  const char* description;
};
struct Merged {
  BlocklistAddress first, last;
  std::string description;
};

// Runs the merge over ranges given as text.
std::vector<Merged> merge(const std::vector<RangeSpec>& in) {
  std::vector<PackedRange> ranges;
  std::string arena;
  for (const auto& r : in) {
    // The offset is taken before the text is appended, so it marks the start of this range's own
    // text: for "A" and then "B" the offsets are 0 and 1.
    ranges.push_back({addr(r.first), addr(r.last), uint32_t(arena.size()), uint32_t(strlen(r.description))});
    arena += r.description;
  }
  normalizeIPBlocklistRanges(ranges, arena);
  std::vector<Merged> out;
  // Descriptions are read from the arena as it stands after the merge, since a folded range can
  // refer to text that the input did not hold.
  for (const auto& r : ranges) out.push_back({r.first, r.last, arena.substr(r.desc_offset, r.desc_size)});
  return out;
}

TEST(IPBlocklistMergeTest, FoldsOverlapsKeepsTouchingRangesApart) {
  auto out = merge({{"1.0.0.5", "1.0.0.20", "B"}, {"1.0.0.0", "1.0.0.10", "A"}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, addr("1.0.0.0"));
  EXPECT_EQ(out[0].last, addr("1.0.0.20"));
  EXPECT_EQ(out[0].description, kMergedRangeDescription);

  // .10 and .11 are neighbours but share no address, so both ranges keep their own names.
  out = merge({{"1.0.0.0", "1.0.0.10", "A"}, {"1.0.0.11", "1.0.0.20", "B"}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].description, "A");
  EXPECT_EQ(out[1].description, "B");

  // A shared description survives folds; a contained range changes nothing.
  out = merge({{"1.0.0.0", "1.0.0.10", "A"}, {"1.0.0.3", "1.0.0.4", "A"}, {"1.0.0.9", "1.0.0.30", "A"}});
  // .3 to .4 lies inside the first range; .9 does too, and its range moves the end to .30.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].last, addr("1.0.0.30"));
  EXPECT_EQ(out[0].description, "A");

  // Once merged, a description stays merged; IPv6 sorts before mapped IPv4.
  out = merge({{"1.0.0.0", "1.0.0.10", "A"}, {"1.0.0.5", "1.0.0.12", "B"}, {"1.0.0.11", "1.0.0.14", "A"},
               {"::1", "::2", "six"}});
  // .5 overlaps .0 to .10 and moves the end to .12, and only then does .11 overlap and move it to
  // .14. The last "A" must not bring the first name back. Mapped IPv4 addresses start at
  // ::ffff:0:0, far above ::2, which puts "six" first.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].description, "six");
  EXPECT_EQ(out[1].description, kMergedRangeDescription);
  EXPECT_EQ(out[1].last, addr("1.0.0.14"));
}

}  // namespace
}  // namespace qorv::torrent::detail

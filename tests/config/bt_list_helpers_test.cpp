#include "config/bt_list_helpers.h"

#include <gtest/gtest.h>

namespace qorv::config {
namespace {

using Strings = std::vector<std::string>;

TEST(BTListHelpers, StringListTrimsAndKeepsFirstOccurrences) {
  EXPECT_EQ(normalizeStringList({"a", " a ", "", "  ", "b", "A", "\tb\n"}), (Strings{"a", "b", "A"}));
  EXPECT_TRUE(normalizeStringList({}).empty());
}

TEST(BTListHelpers, FoldedListKeepsFirstFormAcrossUnicodeCase) {
  Strings in = {"QQDownload", "  qqdownload ", "QQDOWNLOAD", "Ärger", "ärger",
                "ΣΑ",         "σα",            "   ",        "\xDE\xAD__"};
  EXPECT_EQ(normalizeFoldedStringList(in), (Strings{"QQDownload", "Ärger", "ΣΑ", "\xDE\xAD__"}));
  // Blanks around the first form are trimmed; the form itself is kept.
  EXPECT_EQ(normalizeFoldedStringList({"  Xunlei  ", "XUNLEI", "xunlei"}), (Strings{"Xunlei"}));
}

TEST(BTListHelpers, FoldLowerLeavesInvalidUTF8Alone) {
  EXPECT_EQ(foldLowerUnicode("AB\xFF" "C"), "ab\xFF" "c");
}

TEST(BTListHelpers, IPListCanonicalisesAndDropsRepeats) {
  Strings in = {"2001:DB8::1",      "2001:db8::1", "::ffff:192.0.2.1", "192.0.2.1",
                " not-an-ip ",      "NOT-AN-IP",   "",                 "2001:0db8:0:0:0:0:0:0001",
                "10.0.0.1"};
  EXPECT_EQ(normalizeBTIPAddressList(in), (Strings{"2001:db8::1", "192.0.2.1", "not-an-ip", "10.0.0.1"}));
}

TEST(BTListHelpers, CanonicalIPText) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: no address
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"01.2.3.4", nullptr},  // leading zeros are ambiguous (octal) and refused
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"256.1.1.1", nullptr},
      {"", nullptr},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero word stays
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},                // the longest run is compressed
      {"::FFFF:10.0.0.1", "10.0.0.1"},
      {"::1.2.3.4", "::102:304"},
      {"fe80::1%en0", nullptr},  // zones are not accepted
      {"[::1]", nullptr},
  };
  for (const auto& c : cases) {
    auto got = canonicalIPText(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.in << " -> " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("<none>"), c.want) << c.in;
    }
  }
}

TEST(BTListHelpers, AppendIfMissingComparesExactly) {
  Strings list = {"a"};
  appendStringIfMissing(list, "a");
  appendStringIfMissing(list, "A");
  EXPECT_EQ(list, (Strings{"a", "A"}));
  EXPECT_TRUE(stringListContains(list, "A"));
  EXPECT_FALSE(stringListContains(list, " a"));
}

}  // namespace
}  // namespace qorv::config

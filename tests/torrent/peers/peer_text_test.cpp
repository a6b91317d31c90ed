#include "torrent/peers/peer_text.h"

#include <gtest/gtest.h>

namespace qorv::torrent {
namespace {

TEST(PeerTextTest, SanitiseTable) {
  struct Case {
    std::string in;
    int max;
    std::string want;
  } cases[] = {
      {"  a \n b\t\tc  ", 10, "a b c"},
      {"line one\r\nline two", 100, "line one line two"},
      {"a\xE3\x80\x80" "b", 5, "a b"},  // ideographic space
      {"", 5, ""},
      {"abc", 0, ""},
      {"abc", -1, ""},
      {"abc", 3, "abc"},
      {"abcdef", 3, "abc…"},
      {"ab cd", 2, "ab…"},        // the joining space is a character too
      {"ab   ", 2, "ab"},         // outer spaces are gone before counting
      {"中文字符串", 2, "中文…"},  // code points, not bytes
      {"a\xFF" "b\xC3", 10, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},  // not UTF-8: U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizePeerText(c.in, c.max), c.want) << c.in << " / " << c.max;
}

}  // namespace
}  // namespace qorv::torrent

#include "base/quote.h"

#include <gtest/gtest.h>

namespace qorv {
namespace {

TEST(QuoteTest, GoStyleEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"中文 ok", "\"中文 ok\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xc2\x85", "\"\\u0085\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(QuoteTest, LogURLMasksPasswordsAndCannotForgeLines) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://user:secret@host/p?q=1", "http://user:xxxxx@host/p?q=1"},
      {"ftp://u:@h:21/f", "ftp://u:xxxxx@h:21/f"},
      // An unescaped "@" inside the password: the last one ends the user part.
      {"ftp://u:p@ss@h/f", "ftp://u:xxxxx@h/f"},
      {"https://user@host/", "https://user@host/"},
      // "@" and ":" after the host belong to the path or the query.
      {"http://host/a@b:c", "http://host/a@b:c"},
      {"http://host?x=u:p@y", "http://host?x=u:p@y"},
      {"user:pw@host", "user:pw@host"},
      {"http://h/x\r\n2024/01/01 00:00:00 [CreateTask] 任务创建成功", "http://h/x\\r\\n2024/01/01 00:00:00 [CreateTask] 任务创建成功"},
      {std::string("http://h/\0\x1b[31m\t\x7f\\", 18), "http://h/\\x00\\x1b[31m\\t\\x7f\\\\"},
      {"http://h/中文", "http://h/中文"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogURL(c.in), c.want) << c.in;

  // Past the cap the text is cut before a whole character and marked.
  const std::string prefix = "http://h/" + std::string(kMaxLoggedURLBytes - 10, 'a');
  const std::string long_url = prefix + "中文中文";
  const std::string shown = LogURL(long_url);
  EXPECT_EQ(shown, prefix + "...(" + std::to_string(long_url.size()) + " bytes)");
  EXPECT_EQ(LogURL(std::string(kMaxLoggedURLBytes, 'b')), std::string(kMaxLoggedURLBytes, 'b'));
}

TEST(QuoteTest, TrimSpaceHandlesUnicodeBlanks) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\u3000全角\u3000"), "全角");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("中"), "中");
}

}  // namespace
}  // namespace qorv

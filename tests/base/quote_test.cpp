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

TEST(QuoteTest, TextMaskHidesEveryURLPasswordInALine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"[Task] 下载失败: ftp://user:secret@127.0.0.1:2121/a.iso: 530",
       "[Task] 下载失败: ftp://user:xxxxx@127.0.0.1:2121/a.iso: 530"},
      // Several URLs, one of them inside another's query.
      {"from http://a:b@h1/x?next=https://c:d@h2/y to socks5://e:f@[::1]:1080",
       "from http://a:xxxxx@h1/x?next=https://c:xxxxx@h2/y to socks5://e:xxxxx@[::1]:1080"},
      // Ends of the authority inside a line: a blank, quotes, angle brackets.
      {"GET \"http://u:p@h\": refused", "GET \"http://u:xxxxx@h\": refused"},
      {"<ftp://u:p@h> and u:p@plain", "<ftp://u:xxxxx@h> and u:p@plain"},
      {"ftp://host 失败 user:pw@elsewhere", "ftp://host 失败 user:pw@elsewhere"},
      {"ftp://u:p@ss@h/f ftp://u:@h", "ftp://u:xxxxx@h/f ftp://u:xxxxx@h"},
      {"https://user@host/ keeps the name", "https://user@host/ keeps the name"},
      {"http://host/a@b:c?x=u:p@y#z:w@v", "http://host/a@b:c?x=u:p@y#z:w@v"},
      {"中文 http://用户:密码@主机/路径，后文", "中文 http://用户:xxxxx@主机/路径，后文"},
      // The encoded form of a tracker inside a magnet link.
      {"magnet:?xt=urn:btih:ab&tr=udp%3A%2F%2Fu%3Apw%40t.example%3A6969%2Fannounce&dn=x",
       "magnet:?xt=urn:btih:ab&tr=udp%3A%2F%2Fu%3Axxxxx%40t.example%3A6969%2Fannounce&dn=x"},
      {"tr=http%3a%2f%2fu%3apw%40t&tr=http%3A%2F%2Fplain%2Fa", "tr=http%3a%2f%2fu%3axxxxx%40t&tr=http%3A%2F%2Fplain%2Fa"},
      // Not URLs: untouched.
      {"://u:p@h", "://u:p@h"},
      {"100% done, 3://", "100% done, 3://"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURLPasswordsInText(c.in), c.want) << c.in;
  // Masking a masked text changes nothing.
  for (const auto& c : cases) EXPECT_EQ(MaskURLPasswordsInText(c.want), c.want) << c.want;
}

TEST(QuoteTest, TrimSpaceHandlesUnicodeBlanks) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\u3000全角\u3000"), "全角");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("中"), "中");
}

}  // namespace
}  // namespace qorv

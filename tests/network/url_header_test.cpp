#include "network/url.h"

#include <gtest/gtest.h>

#include "network/content_range.h"
#include "network/header.h"

namespace qorv::network {
namespace {

TEST(ParseURL, PartsAndWireForms) {
  auto u = ParseURL("HTTPS://alice:p%40ss@Example.COM:8443/a%20b/c?x=1 2#frag");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_EQ(u->Username, "alice");
  EXPECT_EQ(u->Password, "p@ss");
  EXPECT_EQ(u->Hostname(), "example.com");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->Path, "/a b/c");
  EXPECT_EQ(u->RequestURI(), "/a%20b/c?x=1%202");
  EXPECT_EQ(u->Redacted(), "https://alice:xxxxx@example.com:8443/a%20b/c?x=1 2");
  auto v6 = ParseURL("http://[::1]:8080");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->HostPort(), "[::1]:8080");
  EXPECT_EQ(v6->RequestURI(), "/");
  auto ftp = ParseURL("ftp://host/dir/file");
  ASSERT_TRUE(ftp);
  EXPECT_EQ(ftp->HostPort(), "host:21");
}

TEST(ParseURL, RefusesControlCharactersAndBadHosts) {
  for (const char* bad : {"http://host/a\r\nX-Injected: 1", "http://ho st/", "http:///path", "nohost", "http://host:99999999/",
                          "http://host/%zz", "http://a:b:/", "http://h:1:2/"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
}

TEST(URLResolve, References) {
  auto base = ParseURL("http://h.test/a/b/c?q=1");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"d", "http://h.test/a/b/d"},           {"../d", "http://h.test/a/d"},
      {"/x/./y/../z", "http://h.test/x/z"},   {"?p=2", "http://h.test/a/b/c?p=2"},
      {"//other.test/p", "http://other.test/p"}, {"https://s.test/", "https://s.test/"},
  };
  for (const auto& c : cases) {
    auto r = base->Resolve(c.ref);
    ASSERT_TRUE(r) << c.ref;
    EXPECT_EQ(r->String(), c.want) << c.ref;
  }
}

TEST(Header, CanonicalNamesAndInjectionSafety) {
  EXPECT_EQ(CanonicalHeaderKey("content-length"), "Content-Length");
  EXPECT_EQ(CanonicalHeaderKey("x-MY-header"), "X-My-Header");
  Header h;
  EXPECT_TRUE(h.Set("x-a", "1\r\nInjected: yes\0"));
  EXPECT_EQ(h.Get("X-A"), "1Injected: yes");
  EXPECT_FALSE(h.Set("Bad Name", "v"));
  EXPECT_FALSE(h.Set("Bad\r\nName", "v"));
  EXPECT_FALSE(h.Add("", "v"));
  h.Add("X-A", "2");
  h.Set("Accept", "*/*");
  h.Set("x-a", "3");  // replaces both values, keeps the first place
  ASSERT_EQ(h.Entries().size(), 2u);
  EXPECT_EQ(h.Entries()[0], (Header::Entry{"X-A", "3"}));
}

TEST(ParseStrictContentRange, Table) {
  struct Case {
    const char* value;
    int64_t start, end, total;
    const char* err;
  } cases[] = {
      {"bytes 0-0/1", 0, 0, 1, nullptr},
      {"BYTES 0-0/1", 0, 0, 1, nullptr},
      {" bytes 5-9/10 ", 5, 9, 10, nullptr},
      {"bytes=0-99/1000", 0, 0, 0, "Content-Range 格式无效: \"bytes=0-99/1000\""},
      {"bytes 0-99/*", 0, 0, 0, "Content-Range 总大小无效: \"bytes 0-99/*\""},
      {"bytes 0-99", 0, 0, 0, "Content-Range 总大小无效: \"bytes 0-99\""},
      {"bytes */1000", 0, 0, 0, "Content-Range 区间无效: \"bytes */1000\""},
      {"bytes -5/1000", 0, 0, 0, "Content-Range 区间无效: \"bytes -5/1000\""},
      {"bytes x-5/1000", 0, 0, 0, "Content-Range 起点无效: \"bytes x-5/1000\""},
      {"bytes 9-5/1000", 0, 0, 0, "Content-Range 终点无效: \"bytes 9-5/1000\""},
      {"bytes 0-1000/1000", 0, 0, 0, "Content-Range 总大小或边界无效: \"bytes 0-1000/1000\""},
      {"bytes 0-5/0", 0, 0, 0, "Content-Range 总大小或边界无效: \"bytes 0-5/0\""},
  };
  for (const auto& c : cases) {
    auto got = ParseStrictContentRange(c.value);
    if (!c.err) {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(got->start, c.start);
      EXPECT_EQ(got->end, c.end);
      EXPECT_EQ(got->total, c.total);
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(NormalizeContentEncoding, DropsIdentityAndEmpty) {
  EXPECT_EQ(NormalizeContentEncoding(" GZIP , identity,, br "), "gzip, br");
  EXPECT_EQ(NormalizeContentEncoding("identity"), "");
}

}  // namespace
}  // namespace qorv::network

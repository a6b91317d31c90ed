#include "downloader/range_fetcher.h"

#include <gtest/gtest.h>

#include <random>

#include "network/client_factory.h"
#include "network/ip_blacklist.h"
#include "network/resolver.h"
#include "network/transfer_errors.h"
#include "support/nginx_server.h"
#include "support/raw_http_server.h"
#include "support/temp_dir.h"

namespace qorv::downloader {
namespace {

using qorv::testing::RawHTTPServer;

std::shared_ptr<network::Client> newClient(network::IPBlacklist* blacklist) {
  network::ClientOptions o;
  o.resolver = network::NewStubResolver("127.0.0.1:1");
  o.blacklist = blacklist;
  return network::NewClient(config::DefaultConfig(), "", {}, o);
}

network::Request templateFor(const std::string& url) { return *network::NewRequest(nullptr, "GET", url); }

TEST(FetchHTTPRange, ThousandRandomRangesOfA64MiBFileMatch) {
  constexpr int64_t kSize = 64 << 20;
  qorv::testing::TempDir root;
  std::string content(kSize, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < content.size(); i += 8) {
    uint64_t word = rng();
    std::memcpy(content.data() + i, &word, 8);
  }
  root.Write("big.bin", content);
  qorv::testing::NginxServer nginx(root.path(), {.ip = "127.0.0.3"});
  ASSERT_TRUE(nginx.ok());
  network::IPBlacklist blacklist;
  auto client = newClient(&blacklist);
  auto tmpl = templateFor(nginx.URL("/big.bin"));
  int64_t limited = 0;
  RangeReadLimiter limiter = [&](const ContextPtr&, int64_t n) {
    limited += n;
    return Ok();
  };
  int64_t fetched = 0;
  for (int i = 0; i < 1000; ++i) {
    int64_t len = 1 + static_cast<int64_t>(rng() % (256 * 1024));
    if (i == 0) len = 1;
    int64_t start = static_cast<int64_t>(rng() % (kSize - len + 1));
    if (i == 1) start = kSize - len;  // ends on the last byte
    auto got = FetchHTTPRange(nullptr, client.get(), &tmpl, start, start + len - 1, kSize, limiter);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(static_cast<int64_t>(got->size()), len);
    ASSERT_EQ(0, std::memcmp(got->data(), content.data() + start, len)) << "range " << start << "+" << len;
    fetched += len;
  }
  EXPECT_EQ(limited, fetched);
  EXPECT_EQ(tmpl.Headers.Get("Range"), "");  // the template is untouched
  std::set<long> conns;
  for (const auto& l : nginx.AccessLog()) conns.insert(l.connection);
  EXPECT_EQ(conns.size(), 1u);  // one kept-alive connection served them all
}

TEST(FetchHTTPRange, RefusesEverythingButTheExactRange) {
  struct Case {
    std::string name;
    std::string reply;
    std::string want_error;
    bool range_error;
  } cases[] = {
      {"200 with exactly the bytes", RawHTTPServer::Response("200 OK", {}, "0123456789"),
       "服务器忽略 Range 返回 200，无法用于并行子区间", true},
      {"other total", RawHTTPServer::Response("206 Partial Content", {"Content-Range: bytes 2-5/11"}, "2345"),
       "Content-Range 不匹配: got=2-5/11 want=2-5/10", true},
      {"gzip", RawHTTPServer::Response("206 Partial Content", {"Content-Range: bytes 2-5/10", "Content-Encoding: gzip"}, "2345"),
       "Range 响应包含不受支持的 Content-Encoding: gzip", true},
      {"length mismatch", RawHTTPServer::Response("206 Partial Content", {"Content-Range: bytes 2-5/10"}, "23456"),
       "Content-Length 与 Range 不匹配: got=5 want=4", true},
      {"bad header", RawHTTPServer::Response("206 Partial Content", {"Content-Range: bytes 2-5/*"}, "2345"),
       "Content-Range 总大小无效: \"bytes 2-5/*\"", true},
      {"extra data", RawHTTPServer::Response("206 Partial Content", {"Content-Range: bytes 2-5/10", "Connection: close"}, "23456", false),
       "RangeFetcher 响应超出声明区间: extra=1: 响应包含额外数据", false},
      {"short body", RawHTTPServer::Response("206 Partial Content", {"Content-Range: bytes 2-5/10", "Connection: close"}, "23", false),
       "RangeFetcher 读取不完整: got<4: unexpected EOF", false},
      {"404", RawHTTPServer::Response("404 Not Found", {}, ""), "HTTP 404: 404 Not Found", false},
  };
  network::IPBlacklist blacklist;
  for (const auto& c : cases) {
    RawHTTPServer server([&](const std::string&) { return RawHTTPServer::Reply{c.reply}; });
    auto client = newClient(&blacklist);
    auto tmpl = templateFor(server.URL("/f"));
    auto got = FetchHTTPRange(nullptr, client.get(), &tmpl, 2, 5, 10);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
    EXPECT_EQ(got.error().As<network::RangeResponseError>() != nullptr, c.range_error) << c.name;
  }
}

TEST(FetchHTTPRange, LimiterErrorsAndTemplateRewrite) {
  network::IPBlacklist blacklist;
  RawHTTPServer server([](const std::string&) {
    return RawHTTPServer::Reply{RawHTTPServer::Response("206 Partial Content", {"Content-Range: bytes 0-3/10"}, "0123")};
  });
  auto client = newClient(&blacklist);
  auto tmpl = templateFor(server.URL("/f"));
  tmpl.Method = "POST";
  tmpl.Body = "payload";
  tmpl.Headers.Set("X-Keep", "1");
  tmpl.Headers.Set("Accept-Encoding", "gzip");
  Error stop = Error::New("limiter stop");
  // The error that comes with the last needed bytes does not fail the fetch.
  auto done = FetchHTTPRange(nullptr, client.get(), &tmpl, 0, 3, 10, [&](const ContextPtr&, int64_t) { return Status(Fail(stop)); });
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(std::string(done->begin(), done->end()), "0123");
  auto wire = server.Requests().back();
  EXPECT_TRUE(wire.starts_with("GET /f HTTP/1.1\r\n")) << wire;
  EXPECT_NE(wire.find("\r\nRange: bytes=0-3\r\n"), std::string::npos);
  EXPECT_NE(wire.find("\r\nAccept-Encoding: identity\r\n"), std::string::npos);
  EXPECT_NE(wire.find("\r\nX-Keep: 1\r\n"), std::string::npos);
  EXPECT_EQ(wire.find("payload"), std::string::npos);
  EXPECT_EQ(tmpl.Method, "POST");
  EXPECT_EQ(tmpl.Headers.Get("Accept-Encoding"), "gzip");

  RawHTTPServer slow([](const std::string&) {
    return RawHTTPServer::Reply{RawHTTPServer::Response("206 Partial Content", {"Content-Range: bytes 0-3/10", "Content-Length: 4"}, "01", false), true};
  });
  auto t2 = templateFor(slow.URL("/f"));
  auto cut = FetchHTTPRange(nullptr, client.get(), &t2, 0, 3, 10, [&](const ContextPtr&, int64_t) { return Status(Fail(stop)); });
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "RangeFetcher 读取不完整: got<4: limiter stop");
  EXPECT_TRUE(cut.error().Is(stop));
}

TEST(FetchHTTPRange, RefusesBadArgumentsBeforeAnyRequest) {
  network::IPBlacklist blacklist;
  auto client = newClient(&blacklist);
  auto tmpl = templateFor("http://127.0.0.1:1/f");
  EXPECT_EQ(FetchHTTPRange(nullptr, nullptr, &tmpl, 0, 0, 1).error().Message(), "RangeFetcher HTTP client 为空");
  EXPECT_EQ(FetchHTTPRange(nullptr, client.get(), nullptr, 0, 0, 1).error().Message(), "RangeFetcher 请求模板为空");
  EXPECT_EQ(FetchHTTPRange(nullptr, client.get(), &tmpl, 0, 10, 10).error().Message(),
            "RangeFetcher 区间无效: start=0 end=10 total=10");
  EXPECT_EQ(FetchHTTPRange(nullptr, client.get(), &tmpl, 5, 4, 10).error().Message(),
            "RangeFetcher 区间无效: start=5 end=4 total=10");
  auto failed = FetchHTTPRange(nullptr, client.get(), &tmpl, 0, 0, 1);
  EXPECT_TRUE(failed.error().Message().starts_with("RangeFetcher HTTP 请求失败: Get \"http://127.0.0.1:1/f\": ")) << failed.error().Message();
}

}  // namespace
}  // namespace qorv::downloader

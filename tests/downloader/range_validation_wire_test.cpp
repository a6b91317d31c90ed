// The range rules and request headers over real HTTP exchanges: the
// answers come from a scripted server, the requests are checked as they
// reached the wire.
#include "downloader/chunk_transfer_range.h"

#include <gtest/gtest.h>

#include "downloader/probe_headers.h"
#include "network/client_factory.h"
#include "network/ip_blacklist.h"
#include "network/resolver.h"
#include "network/transfer_errors.h"
#include "support/raw_http_server.h"

namespace qorv::downloader {
namespace {

using qorv::testing::RawHTTPServer;

std::shared_ptr<network::Client> newWireClient(network::IPBlacklist* blacklist) {
  network::ClientOptions o;
  o.resolver = network::NewStubResolver("127.0.0.1:1");
  o.blacklist = blacklist;
  return network::NewClient(config::DefaultConfig(), "", {}, o);
}

TEST(ValidateRangeResponseOnTheWire, Table) {
  const std::string body100(100, 'b');
  struct Case {
    std::string name;
    std::string etag;  // the task's validator
    std::string reply;
    std::string want;  // "" = accepted, "changed" = ErrRemoteFileChanged, else RangeResponseError text
  } cases[] = {
      {"exact 206", "\"v1\"",
       RawHTTPServer::Response("206 Partial Content", {"Content-Range: bytes 10-19/100", "ETag: \"v1\""}, "0123456789"), ""},
      {"ignored Range, validator", "\"v1\"", RawHTTPServer::Response("200 OK", {"ETag: \"v1\""}, body100), "changed"},
      {"ignored Range, no validator", "", RawHTTPServer::Response("200 OK", {}, body100),
       "服务器忽略 Range 返回 200，无法确认分块偏移"},
      {"wrong Content-Range", "",
       RawHTTPServer::Response("206 Partial Content", {"Content-Range: bytes 0-9/100"}, "0123456789"),
       "Content-Range 起点不匹配: got=0 want=10"},
      {"other total", "", RawHTTPServer::Response("206 Partial Content", {"Content-Range: bytes 10-19/101"}, "0123456789"),
       "Content-Range 总大小不匹配: got=101 want=100"},
      {"short body", "",
       RawHTTPServer::Response("206 Partial Content", {"Content-Range: bytes 10-19/100"}, "012345678"),
       "Content-Length 与 Content-Range 不匹配: length=9 range=10"},
      {"412", "\"v1\"", RawHTTPServer::Response("412 Precondition Failed", {}, ""), "changed"},
      {"changed ETag", "\"v1\"",
       RawHTTPServer::Response("206 Partial Content", {"Content-Range: bytes 10-19/100", "ETag: \"v2\""}, "0123456789"),
       "changed"},
      {"gzip", "", RawHTTPServer::Response("206 Partial Content", {"Content-Range: bytes 10-19/100", "Content-Encoding: gzip"}, "0123456789"),
       "Range 响应包含不受支持的 Content-Encoding: gzip"},
  };
  network::IPBlacklist blacklist;
  for (const auto& c : cases) {
    RawHTTPServer server([&](const std::string&) { return RawHTTPServer::Reply{c.reply}; });
    auto task = NewDownloadTask("t1", server.URL("/f"), "/tmp/f");
    task->TotalSize = 100;
    task->ETag = c.etag;
    auto req = network::NewRequest(Context::Background(), "GET", server.URL("/f"));
    ASSERT_TRUE(req);
    range::setRangeRequestHeaders(*req, task, 10, 19);
    auto resp = newWireClient(&blacklist)->Do(*req);
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().Message();
    auto st = range::validateRangeResponse(&*resp, task, 10, 19);
    resp->Body->Close();
    const std::string wire = server.Requests().at(0);
    EXPECT_NE(wire.find("\r\nRange: bytes=10-19\r\n"), std::string::npos) << wire;
    if (!c.etag.empty()) {
      EXPECT_NE(wire.find("\r\nIf-Range: " + c.etag + "\r\n"), std::string::npos) << wire;
    }
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else if (c.want == "changed") {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Is(network::ErrRemoteFileChanged)) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      ASSERT_NE(st.error().As<network::RangeResponseError>(), nullptr) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

TEST(RequestHeadersOnTheWire, LineBreaksFromCallersNeverSplitTheRequest) {
  RawHTTPServer server([](const std::string&) { return RawHTTPServer::Reply{RawHTTPServer::Response("200 OK", {}, "")}; });
  auto cfg = config::DefaultConfig();
  cfg.UserAgent = "agent\r\nX-Evil: 1";
  cfg.Cookie = "a=1\r\nX-Evil: 2";
  cfg.Referer = "http://ref.test/\r\nX-Evil: 3";
  cfg.Headers = {{"X-Ok", "v\r\nX-Evil: 4"}, {"Bad Name", "x"}, {"X-Split\r\nX-Evil", "5"}};
  cfg.RawHeaders = "X-Raw: r\rX-Evil: 6\n# comment\ncontent-length: 5\n";
  network::IPBlacklist blacklist;
  auto req = network::NewRequest(Context::Background(), "GET", server.URL("/"));
  ASSERT_TRUE(req);
  setProbeRequestHeaders(*req, cfg);
  auto resp = newWireClient(&blacklist)->Do(*req);
  ASSERT_TRUE(resp) << resp.error().Message();
  const std::string wire = server.Requests().at(0);
  EXPECT_EQ(wire.find("\r\nX-Evil"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("Bad Name"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("Content-Length"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\r\nAccept-Encoding: identity\r\n"), std::string::npos) << wire;
  // One request head, one blank line: nothing was smuggled behind it.
  EXPECT_EQ(wire.find("\r\n\r\n"), wire.size() - 4);
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace qorv::downloader

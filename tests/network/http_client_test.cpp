// The client against real servers: nginx for pooling and reuse, a raw
// scripted server for time-outs, cancellation, redirects, framing and what
// reaches the wire.
#include "network/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "network/client_factory.h"
#include "network/cookie_jar.h"
#include "network/ip_blacklist.h"
#include "network/resolver.h"
#include "support/ftp_servers.h"
#include "support/nginx_server.h"
#include "support/raw_http_server.h"
#include "support/temp_dir.h"

namespace qorv::network {
namespace {

using qorv::testing::NginxServer;
using qorv::testing::RawHTTPServer;

class HTTPClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> client(ClientOptions o = {}) {
    o.resolver = NewStubResolver("127.0.0.1:1");
    o.blacklist = &blacklist_;
    return NewClient(config::DefaultConfig(), "", {}, o);
  }
  Result<Response> get(Client& c, const std::string& url, ContextPtr ctx = Context::Background()) {
    auto req = NewRequest(ctx, "GET", url);
    if (!req) return Fail(req.error());
    return c.Do(*req);
  }
  IPBlacklist blacklist_{RealClock()};
};

// nginx's access log once it holds `n` lines: nginx writes a line after it
// has sent the response, so a client that has read the whole body can be
// there first.
std::vector<NginxServer::LogLine> loggedRequests(const NginxServer& nginx, size_t n) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto log = nginx.AccessLog();
  while (log.size() < n && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    log = nginx.AccessLog();
  }
  return log;
}

TEST_F(HTTPClientTest, ParallelRequestsShareAtMost64ConnectionsAndReuseThem) {
  qorv::testing::TempDir root;
  root.Write("f.bin", std::string(256 * 1024, 'x'));
  // A throttled body keeps the requests overlapping, so the limit bites.
  NginxServer nginx(root.path(), {.ip = "127.0.0.2", .limit_rate = "2m"});
  ASSERT_TRUE(nginx.ok());
  auto c = client();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 96; ++i) {
    threads.emplace_back([&] {
      auto resp = get(*c, nginx.URL("/f.bin"));
      if (!resp) {
        ++failures;
        return;
      }
      auto body = ReadAll(*resp->Body);
      if (!body || body->size() != 256 * 1024) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto log = loggedRequests(nginx, 96);
  ASSERT_EQ(log.size(), 96u);
  std::set<long> conns;
  for (const auto& l : log) conns.insert(l.connection);
  EXPECT_LE(conns.size(), 64u);
  EXPECT_GE(log.size() - conns.size(), 32u);  // at least the waiters reused connections

  // Sequential requests go over one kept-alive connection.
  for (int i = 0; i < 5; ++i) {
    auto resp = get(*c, nginx.URL("/f.bin"));
    ASSERT_TRUE(resp);
    ASSERT_TRUE(ReadAll(*resp->Body));
  }
  log = loggedRequests(nginx, 101);
  ASSERT_EQ(log.size(), 101u);
  std::set<long> last;
  for (size_t i = log.size() - 5; i < log.size(); ++i) last.insert(log[i].connection);
  EXPECT_EQ(last.size(), 1u);
}

int openDescriptors() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// The connections share the process's I/O loops: each one held open costs
// its socket and nothing else.
TEST_F(HTTPClientTest, EachConnectionCostsOneDescriptor) {
  qorv::testing::TempDir root;
  root.Write("f.bin", std::string(1 << 20, 'x'));
  NginxServer nginx(root.path(), {.ip = "127.0.0.3"});
  ASSERT_TRUE(nginx.ok());
  auto c = client();
  std::atomic<int> dialed{0};
  auto trace = std::make_shared<ConnTrace>();
  trace->GotConn = [&](const GotConnInfo& info) {
    if (!info.Reused) ++dialed;
  };
  auto request = [&] {
    auto req = NewRequest(Context::Background(), "GET", nginx.URL("/f.bin"));
    req->Trace = trace;
    return c->Do(*req);
  };
  {
    auto warm = request();  // the loops start with the first connection
    ASSERT_TRUE(warm) << warm.error().Message();
    ASSERT_TRUE(ReadAll(*warm->Body));
  }
  const int before = openDescriptors();
  const int dialed_before = dialed.load();
  std::vector<Response> held;  // each unread body keeps its connection busy
  for (int i = 0; i < 32; ++i) {
    auto resp = request();
    ASSERT_TRUE(resp) << resp.error().Message();
    held.push_back(std::move(*resp));
  }
  const int opened = dialed.load() - dialed_before;
  EXPECT_EQ(opened, 31);  // the first one reused the idle connection
  EXPECT_EQ(openDescriptors() - before, opened);
  for (auto& r : held) (void)r.Body->Close();
}

TEST_F(HTTPClientTest, WithheldHeaderHitsTheHeaderTimeout) {
  RawHTTPServer server([](const std::string&) { return RawHTTPServer::Reply{"", true}; });
  ClientOptions o;
  o.response_header_timeout = std::chrono::milliseconds(300);
  auto c = client(o);
  auto resp = get(*c, server.URL("/slow"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Has(ErrorCode::kTimedOut)) << resp.error().Message();
  EXPECT_NE(resp.error().Message().find("net/http: timeout awaiting response headers"), std::string::npos)
      << resp.error().Message();
  EXPECT_TRUE(resp.error().HasSystemCode(std::make_error_code(std::errc::timed_out)));
}

TEST_F(HTTPClientTest, CancellingAbortsABlockedBodyRead) {
  RawHTTPServer server([](const std::string&) {
    return RawHTTPServer::Reply{RawHTTPServer::Response("200 OK", {"Content-Length: 100"}, "part", false), true};
  });
  auto c = client();
  auto ctx = Context::WithCancel(Context::Background());
  auto resp = get(*c, server.URL("/"), ctx);
  ASSERT_TRUE(resp) << resp.error().Message();
  char buf[64];
  auto first = resp->Body->Read(buf);
  EXPECT_EQ(std::string(buf, first.n), "part");
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = resp->Body->Read(buf);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(r.err.valid());
  EXPECT_TRUE(r.err.Is(ErrCanceled)) << r.err.Message();
}

// A server that stops sending in the middle of a body but keeps the
// connection open: the read fails once the task's read time-out has passed
// without a byte, over HTTP and over FTP's data connection alike.
TEST_F(HTTPClientTest, SilentBodyFailsAfterTheTasksReadTimeout) {
  RawHTTPServer http([](const std::string&) {
    return RawHTTPServer::Reply{RawHTTPServer::Response("200 OK", {"Content-Length: 1000"}, "part", false), true};
  });
  testing::ScriptedFTPServer ftp("127.0.0.52", R"({"transfer":"stall","short_bytes":4})");
  ASSERT_GT(ftp.port(), 0);
  config::DownloadConfig cfg = config::DefaultConfig();
  cfg.ReadTimeout = std::chrono::milliseconds(300);
  cfg.FTPPassiveMode = true;
  for (const std::string& url : {http.URL("/"), ftp.URL("f.bin")}) {
    SCOPED_TRACE(url);
    auto c = NewClient(cfg, "", {}, {});
    auto resp = get(*c, url, Context::WithTimeout(Context::Background(), std::chrono::seconds(20)));
    ASSERT_TRUE(resp) << resp.error().Message();
    std::string got;
    char buf[64];
    ReadResult r;
    while (!r.err) {
      r = resp->Body->Read(buf);
      got.append(buf, r.n);
    }
    EXPECT_EQ(got.size(), 4u);  // what was sent before the silence
    EXPECT_TRUE(r.err.HasSystemCode(std::make_error_code(std::errc::timed_out))) << r.err.Message();
    EXPECT_NE(r.err.Message().find("i/o timeout"), std::string::npos) << r.err.Message();
    (void)resp->Body->Close();
  }
}

// Closing a body with a few bytes still to come waits for them briefly to
// keep the connection; a server dripping them cannot hold the close past
// that wait, and the connection it left half-read is not used again.
TEST_F(HTTPClientTest, ClosingADrippingBodyEndsWithinItsWaitAndDropsTheConnection) {
  const std::string body(3000, 'd');
  RawHTTPServer server([&](const std::string&) {
    const std::string whole = RawHTTPServer::Response("200 OK", {}, body);
    RawHTTPServer::Reply reply{whole.substr(0, whole.size() - body.size() + 1), false, true};
    reply.tail = body.substr(1);
    reply.tail_after = std::chrono::milliseconds(2);  // the whole tail takes seconds
    reply.drip_tail = true;
    return reply;
  });
  auto c = client();
  auto resp = get(*c, server.URL("/drip"));
  ASSERT_TRUE(resp) << resp.error().Message();
  char first = 0;
  ASSERT_EQ(resp->Body->Read(std::span<char>(&first, 1)).n, 1u);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(resp->Body->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
  auto again = get(*c, server.URL("/drip"));
  ASSERT_TRUE(again) << again.error().Message();
  (void)again->Body->Close();
  EXPECT_EQ(server.Connections(), 2);
}

// A body read to its end leaves its connection for the next request, however
// late its last bytes came (here well past the close's own wait).
TEST_F(HTTPClientTest, ABodyReadToItsEndKeepsItsConnectionHoweverLateItsLastBytes) {
  const std::string body(3000, 'l');
  RawHTTPServer server([&](const std::string&) {
    const std::string whole = RawHTTPServer::Response("200 OK", {}, body);
    RawHTTPServer::Reply reply{whole.substr(0, whole.size() - 100), false, true};
    reply.tail = body.substr(body.size() - 100);
    reply.tail_after = std::chrono::milliseconds(300);
    return reply;
  });
  auto c = client();
  for (int i = 0; i < 3; ++i) {
    auto resp = get(*c, server.URL("/late"));
    ASSERT_TRUE(resp) << resp.error().Message();
    auto got = ReadAll(*resp->Body);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, body);
  }
  EXPECT_EQ(server.Connections(), 1);
}

TEST(BodyReadTimeout, IsTheTasksOrTheDefault) {
  config::DownloadConfig cfg;
  EXPECT_EQ(BodyReadTimeout(cfg), kDefaultBodyReadTimeout);
  cfg.ReadTimeout = std::chrono::seconds(-1);
  EXPECT_EQ(BodyReadTimeout(cfg), kDefaultBodyReadTimeout);
  cfg.ReadTimeout = std::chrono::seconds(7);
  EXPECT_EQ(BodyReadTimeout(cfg), std::chrono::seconds(7));
}

TEST_F(HTTPClientTest, FollowsRedirectsWithTheCookieJar) {
  RawHTTPServer server([](const std::string& head) {
    if (head.starts_with("GET /start "))
      return RawHTTPServer::Reply{RawHTTPServer::Response("302 Found", {"Location: /next?x=1", "Set-Cookie: sid=abc; Path=/"}, "")};
    return RawHTTPServer::Reply{RawHTTPServer::Response("200 OK", {}, "done")};
  });
  auto c = client();
  auto jar = std::make_shared<MemoryCookieJar>();
  c->SetCookieJar(jar);
  auto resp = get(*c, server.URL("/start"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->Req.Url.String(), server.URL("/next?x=1"));
  EXPECT_EQ(*ReadAll(*resp->Body), "done");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].find("\r\nCookie: sid=abc\r\n"), std::string::npos) << reqs[1];
  ASSERT_EQ(jar->Cookies(resp->Req.Url).size(), 1u);
}

TEST_F(HTTPClientTest, StopsAfterTenRedirects) {
  RawHTTPServer server([](const std::string&) {
    return RawHTTPServer::Reply{RawHTTPServer::Response("302 Found", {"Location: /again"}, ""), false, true};
  });
  auto resp = get(*client(), server.URL("/loop"));
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Message().find("stopped after 10 redirects"), std::string::npos);
}

TEST_F(HTTPClientTest, LineBreaksInHeaderValuesNeverReachTheWire) {
  RawHTTPServer server([](const std::string&) { return RawHTTPServer::Reply{RawHTTPServer::Response("200 OK", {}, "")}; });
  auto req = NewRequest(Context::Background(), "GET", server.URL("/"));
  ASSERT_TRUE(req);
  req->Headers.Set("User-Agent", "ua\r\nX-Injected: 1");
  req->Headers.Set("Cookie", "a=1\nHost: evil.test");
  req->Headers.Set("X-Bad\r\nName", "v");
  static constexpr char kSmuggle[] = "r\0\r\n\r\nGET /smuggled HTTP/1.1";
  req->Headers.Set("Referer", std::string(kSmuggle, sizeof(kSmuggle) - 1));
  auto resp = client()->Do(*req);
  ASSERT_TRUE(resp) << resp.error().Message();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& wire = reqs[0];
  EXPECT_EQ(wire.find("\r\nX-Injected"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("\r\nHost: evil"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("X-Bad"), std::string::npos) << wire;
  EXPECT_EQ(wire.find('\0'), std::string::npos);
  EXPECT_NE(wire.find("\r\nUser-Agent: uaX-Injected: 1\r\n"), std::string::npos) << wire;
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(HTTPClientTest, EmptyUserAgentSendsNone) {
  RawHTTPServer server([](const std::string&) { return RawHTTPServer::Reply{RawHTTPServer::Response("200 OK", {}, "")}; });
  auto req = NewRequest(Context::Background(), "GET", server.URL("/"));
  req->Headers.Set("User-Agent", "");
  ASSERT_TRUE(client()->Do(*req));
  EXPECT_EQ(server.Requests()[0].find("User-Agent"), std::string::npos);
}

TEST_F(HTTPClientTest, BodyFraming) {
  struct Case {
    std::string name, reply, want;
    bool want_error;
  } cases[] = {
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n", "abcdefg", false},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", "to the end", false},
      {"short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "", true},
      {"interim 100", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", false},
  };
  for (const auto& c : cases) {
    RawHTTPServer server([&](const std::string&) { return RawHTTPServer::Reply{c.reply}; });
    auto resp = get(*client(), server.URL("/"));
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().Message();
    auto body = ReadAll(*resp->Body);
    if (c.want_error) {
      ASSERT_FALSE(body) << c.name;
      EXPECT_TRUE(body.error().Is(ErrUnexpectedEOF)) << body.error().Message();
    } else {
      ASSERT_TRUE(body) << c.name << ": " << body.error().Message();
      EXPECT_EQ(*body, c.want) << c.name;
    }
  }
}

// A body of known length is taken exactly: a long one over many reads of a
// small buffer, and never a byte past its end; a connection that carried
// bytes beyond the body is not reused.
TEST_F(HTTPClientTest, AKnownLengthBodyIsTakenExactly) {
  std::string long_body(300 * 1024, '\0');
  for (size_t i = 0; i < long_body.size(); ++i) long_body[i] = static_cast<char>('a' + i % 23);
  struct Case {
    std::string name, reply, want;
    int connections;  // after two requests
  } cases[] = {
      {"long", RawHTTPServer::Response("200 OK", {}, long_body), long_body, 1},
      {"stray bytes after it", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcXYZ", "abc", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHTTPServer server([&](const std::string&) { return RawHTTPServer::Reply{c.reply, false, true}; });
    auto cl = client();
    for (int i = 0; i < 2; ++i) {
      auto resp = get(*cl, server.URL("/"));
      ASSERT_TRUE(resp) << resp.error().Message();
      std::string got;
      char buf[7 * 1024];
      for (;;) {
        ReadResult r = resp->Body->Read(std::span<char>(buf, sizeof buf));
        got.append(buf, r.n);
        if (r.err) {
          EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.Message();
          break;
        }
      }
      EXPECT_EQ(got.size(), c.want.size());
      EXPECT_TRUE(got == c.want);
    }
    EXPECT_EQ(server.Connections(), c.connections);
  }
}

TEST_F(HTTPClientTest, TraceReportsTheConnectionUsed) {
  RawHTTPServer server([](const std::string&) { return RawHTTPServer::Reply{RawHTTPServer::Response("200 OK", {}, "x"), false, true}; },
                       "127.0.0.7");
  auto c = client();
  std::vector<GotConnInfo> seen;
  auto trace = std::make_shared<ConnTrace>();
  trace->GotConn = [&](const GotConnInfo& i) { seen.push_back(i); };
  for (int i = 0; i < 2; ++i) {
    auto req = NewRequest(Context::Background(), "GET", server.URL("/"));
    req->Trace = trace;
    auto resp = c->Do(*req);
    ASSERT_TRUE(resp);
    ASSERT_TRUE(ReadAll(*resp->Body));
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].RemoteAddress, "127.0.0.7:" + std::to_string(server.port()));
  EXPECT_FALSE(seen[0].Reused);
  EXPECT_TRUE(seen[1].Reused);
}

TEST(ConnBufferSize, FollowsTheWriteCache) {
  EXPECT_EQ(ConnBufferSize(0), 65536u);
  EXPECT_EQ(ConnBufferSize(256 * 1024), 65536u);
  EXPECT_EQ(ConnBufferSize(4 * 1024 * 1024), 512u * 1024);
  EXPECT_EQ(ConnBufferSize(16 * 1024 * 1024), 1024u * 1024);
}

// A cookie holding a control character would go back inside the Cookie
// header (a NUL or a line break there splits or cuts it): it is dropped.
TEST(CookieJarTest, CookiesWithControlCharactersAreDropped) {
  const URL origin = *ParseURL("https://dl.example.com/a.bin");
  MemoryCookieJar jar;
  jar.SetCookies(origin, {std::string("bad\0name=1", 10), "v=a\rb", "tab=a\tb", "del=x\x7f", "good=1"});
  const auto cookies = jar.Cookies(origin);
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].Name, "good");
}

// Dates past what the clock can hold (year 3016, a Max-Age near 2^63) keep
// the cookie rather than overflow into the past and drop it.
TEST(CookieJarTest, FarFutureExpiryKeepsTheCookie) {
  const URL origin = *ParseURL("https://dl.example.com/a.bin");
  MemoryCookieJar jar;
  jar.SetCookies(origin, {"far=1; Expires=Wed, 21 Oct 3016 07:28:00 GMT", "long=1; Max-Age=9223372036854775807"});
  EXPECT_EQ(jar.Cookies(origin).size(), 2u);
}

// A body read against a bound: an endless body costs the bound plus one
// byte, which tells the caller it ran over; a read failure is passed on.
TEST(ReadUpToTest, StopsOneByteOverTheBound) {
  class Endless final : public BodyReader {
   public:
    Endless(size_t size, Error fail) : left_(size), fail_(std::move(fail)) {}
    ReadResult Read(std::span<char> buf) override {
      if (left_ == 0) return {0, fail_ ? fail_ : ErrEOF};
      const size_t n = std::min({buf.size(), left_, size_t{1000}});
      std::fill_n(buf.data(), n, 'x');
      left_ -= n;
      return {n, {}};
    }
    Status Close() override { return Ok(); }

   private:
    size_t left_;
    const Error fail_;
  };
  constexpr size_t kLimit = 100 * 1000 + 7;
  struct Case {
    size_t body;
    size_t got;
  };
  for (const Case c : {Case{0, 0}, Case{kLimit, kLimit}, Case{kLimit + 1, kLimit + 1}, Case{SIZE_MAX, kLimit + 1}}) {
    SCOPED_TRACE(c.body);
    Endless body(c.body, Error());
    auto got = ReadUpTo(body, kLimit);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), c.got);
  }
  const Error reset = Error::New("connection reset");
  Endless failing(10, reset);
  auto got = ReadUpTo(failing, kLimit);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(reset));
}

}  // namespace
}  // namespace qorv::network

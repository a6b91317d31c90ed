#include "network/ftp_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/logger.h"
#include "network/ftp_data_conn.h"
#include "network/ftp_response_body.h"
#include "network/proxy.h"
#include "support/ftp_servers.h"
#include "ftp_test_util.h"

namespace qorv::network {
namespace {

using namespace ftptest;
using testing::ScriptedFTPServer;

bool hasLine(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

TEST(FTPTransport, LoginChoices) {
  struct Case {
    std::string name, scenario, user_info;
    std::string cfg_user, cfg_password;
    std::vector<std::string> want;  // command lines in order, up to TYPE/SIZE
    std::string error;              // "" when the request must succeed
  } cases[] = {
      {"anonymous", "{}", "", "", "", {"USER anonymous", "PASS guestuser@"}, ""},
      {"no password needed", R"({"user_reply":"230 Welcome"})", "", "", "", {"USER anonymous", "SIZE /f.bin"}, ""},
      {"refused user", R"({"user_reply":"530 Go away"})", "", "", "", {"USER anonymous"},
       "USER command failed with code 530"},
      {"url user, task password", "{}", "alice@", "", "pw1", {"USER alice", "PASS pw1"}, ""},
      {"url user, default password", "{}", "alice@", "bob", "", {"USER alice", "PASS guestuser@"}, ""},
      {"url password wins", "{}", "alice:s3cret@", "bob", "pw1", {"USER alice", "PASS s3cret"}, ""},
      {"task credentials", "{}", "", "bob", "pw2", {"USER bob", "PASS pw2"}, ""},
      {"wrong password", R"({"pass_reply":"530 Login incorrect."})", "carol:hunter2@", "", "", {"USER carol"},
       "PASS command failed: 530 Login incorrect."},
  };
  Logger::Get().SetDebug(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFTPServer server("127.0.0.51", c.scenario);
    ASSERT_GT(server.port(), 0);
    auto cfg = passiveConfig();
    cfg.FTPUsername = c.cfg_user;
    cfg.FTPPassword = c.cfg_password;
    std::string url = "ftp://" + c.user_info + "127.0.0.51:" + std::to_string(server.port()) + "/f.bin";
    LogCapture logs;
    auto resp = ftpRequest(cfg, "HEAD", url);
    if (c.error.empty()) {
      ASSERT_TRUE(resp) << resp.error().Message();
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().Message(), c.error);
    }
    auto lines = server.Commands();
    ASSERT_GE(lines.size(), c.want.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + c.want.size()), c.want);
    // No password in any log line or error text.
    for (const auto& line : logs.Lines()) {
      for (const char* secret : {"pw1", "pw2", "s3cret", "hunter2", "guestuser@"}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
    EXPECT_TRUE(logs.Contains("[DEBUG][FTP] Sending PASS ***") || !hasLine(lines, "PASS"));
  }
  Logger::Get().SetDebug(true);
}

TEST(FTPTransport, HeadAnswersSyntheticPartialContent) {
  ScriptedFTPServer server("127.0.0.51", "{}");
  ASSERT_GT(server.port(), 0);
  auto resp = ftpRequest(passiveConfig(), "HEAD", server.URL("f.bin"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 206);
  EXPECT_EQ(resp->Status, "206 Partial Content");
  EXPECT_EQ(resp->ContentLength, 1000);
  EXPECT_EQ(resp->Headers.Get("Content-Length"), "1000");
  EXPECT_EQ(resp->Headers.Get("Content-Range"), "bytes 0-0/1000");
  EXPECT_TRUE(server.WaitForCommand("QUIT"));

  ScriptedFTPServer no_size("127.0.0.51", R"({"no_size":true})");
  auto refused = ftpRequest(passiveConfig(), "HEAD", no_size.URL("f.bin"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "SIZE command failed: 550 Could not get file size.");
}

TEST(FTPTransport, RangesBecomeRestAndPartialAnswers) {
  const std::string content = scriptedContent();
  struct Case {
    std::string range;
    int status;
    int64_t length;
    std::string content_range;
    bool early_stop;
    int64_t start;
  } cases[] = {
      {"bytes=100-199", 206, 100, "bytes 100-199/1000", true, 100},
      {"bytes=100-", 206, 900, "bytes 100-999/1000", false, 100},
      {"bytes=0-999", 206, 1000, "bytes 0-999/1000", false, 0},
      {"bytes=0-0", 206, 1, "bytes 0-0/1000", true, 0},
      {"bytes=0-5000", 206, 1000, "bytes 0-999/1000", false, 0},
      {"", 200, 1000, "", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    ScriptedFTPServer server("127.0.0.51", "{}");
    ASSERT_GT(server.port(), 0);
    auto resp = ftpRequest(passiveConfig(), "GET", server.URL("f.bin"), c.range);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->StatusCode, c.status);
    EXPECT_EQ(resp->ContentLength, c.length);
    EXPECT_EQ(resp->Headers.Get("Content-Range"), c.content_range);
    auto* body = dynamic_cast<FTPResponseBody*>(resp->Body.get());
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->limits().ExpectedBytes, c.length);
    EXPECT_EQ(body->limits().AllowExpectedRangeAbort, c.early_stop);
    auto got = drain(*body);
    EXPECT_TRUE(got.last.err.Is(ErrEOF)) << got.last.err.Message();
    EXPECT_EQ(got.bytes, content.substr(c.start, c.length));
    EXPECT_TRUE(body->Close());
    EXPECT_EQ(hasLine(server.Commands(), "REST "), c.start > 0);
    if (c.start > 0) {
      EXPECT_TRUE(hasLine(server.Commands(), "REST " + std::to_string(c.start)));
    }
    EXPECT_TRUE(server.WaitForCommand("QUIT"));
  }
}

TEST(FTPTransport, NoSizeReadsToTheEndOfTheDataConnection) {
  ScriptedFTPServer server("127.0.0.51", R"({"no_size":true})");
  ASSERT_GT(server.port(), 0);
  auto resp = ftpRequest(passiveConfig(), "GET", server.URL("f.bin"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->ContentLength, -1);  // not stated
  EXPECT_FALSE(resp->Headers.Has("Content-Length"));
  auto got = drain(*resp->Body);
  EXPECT_TRUE(got.last.err.Is(ErrEOF));
  EXPECT_EQ(got.bytes, scriptedContent());
}

TEST(FTPTransport, PassiveRepliesNeverRedirectTheDataConnection) {
  struct Case {
    std::string name, scenario;
  } cases[] = {
      {"EPSV", "{}"},
      {"EPSV refused, PASV", R"({"epsv":"refuse"})"},
      // A server (or a man in the middle) naming a third host: the data
      // connection still goes to the control peer.
      {"PASV naming a foreign address", R"({"epsv":"refuse","pasv_host":"10.0.0.5"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFTPServer server("127.0.0.52", c.scenario);
    ASSERT_GT(server.port(), 0);
    auto resp = ftpRequest(passiveConfig(), "GET", server.URL("f.bin"));
    ASSERT_TRUE(resp) << resp.error().Message();
    auto got = drain(*resp->Body);
    EXPECT_TRUE(got.last.err.Is(ErrEOF)) << got.last.err.Message();
    EXPECT_EQ(got.bytes, scriptedContent());
  }
}

TEST(FTPTransport, ActiveModeAcceptsOnlyTheControlPeer) {
  ScriptedFTPServer server("127.0.0.53", R"({"foreign_ip":"127.0.0.99"})");
  ASSERT_GT(server.port(), 0);
  auto cfg = passiveConfig();
  cfg.FTPPassiveMode = false;
  LogCapture logs;
  auto resp = ftpRequest(cfg, "GET", server.URL("f.bin"));
  ASSERT_TRUE(resp) << resp.error().Message();
  auto got = drain(*resp->Body);
  EXPECT_TRUE(got.last.err.Is(ErrEOF)) << got.last.err.Message();
  EXPECT_EQ(got.bytes, scriptedContent());
  EXPECT_TRUE(hasLine(server.Commands(), "PORT "));
  EXPECT_TRUE(logs.Contains("refused an active data connection from 127.0.0.99:"));
}

// A control connection that only records what is written to it.
class RecordingConn final : public Conn {
 public:
  explicit RecordingConn(std::string local) : local_(std::move(local)) {}
  ReadResult Read(const ContextPtr&, std::span<char>, Duration) override { return {0, ErrEOF}; }
  Status Write(const ContextPtr&, std::string_view data, Duration) override {
    written += data;
    return Ok();
  }
  void Close() override {}
  std::string RemoteAddress() const override { return "[::1]:21"; }
  std::string LocalAddress() const override { return local_; }
  std::string written;

 private:
  std::string local_;
};

TEST(FTPTransport, ActiveModeNeedsIPv4) {
  RecordingConn conn("[::1]:40000");
  FTPReplyReader control(&conn, Context::Background());
  auto listener = enterActiveMode(control);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().Message(), "active mode only supports IPv4 for now");
  EXPECT_EQ(conn.written, "");  // no PORT for an address it cannot express
}

TEST(FTPTransport, LineBreakInPathIsNeverSent) {
  ScriptedFTPServer server("127.0.0.51", "{}");
  ASSERT_GT(server.port(), 0);
  for (const char* method : {"GET", "HEAD"}) {
    auto resp = ftpRequest(passiveConfig(), method, server.URL("a%0D%0ADELE%20x"));
    ASSERT_FALSE(resp) << method;
    EXPECT_TRUE(resp.error().Is(errFTPCommandLineBreak)) << resp.error().Message();
  }
  for (const auto& line : server.Commands()) {
    EXPECT_FALSE(line.starts_with("DELE")) << line;
    EXPECT_FALSE(line.starts_with("RETR")) << line;
  }
}

// A hostile server's reply that never ends, flooded or dripped, at each
// place a session waits for one: the request fails within its bounds (the
// size bound or the control time-out), never with the whole reply kept.
TEST(FTPTransport, EndlessRepliesAreBounded) {
  struct Case {
    const char* at;
    double pace;  // seconds between lines; 0: flooded
    bool too_long;  // true: the size bound ends it, false: the time-out
  } cases[] = {
      {"welcome", 0, true}, {"USER", 0, true}, {"RETR", 0, true},
      {"welcome", 0.05, false}, {"RETR", 0.05, false},
  };
  auto cfg = passiveConfig();
  cfg.ConnectionTimeout = std::chrono::seconds(2);
  for (const auto& c : cases) {
    const std::string label = fmt::format("{} at pace {}", c.at, c.pace);
    ScriptedFTPServer server("127.0.0.55", fmt::format(R"({{"endless_at":"{}","endless_pace":{}}})", c.at, c.pace));
    ASSERT_GT(server.port(), 0);
    auto resp = ftpRequest(cfg, "GET", server.URL("f.bin"));
    ASSERT_FALSE(resp) << label;
    const Error& err = resp.error();
    if (c.too_long) {
      EXPECT_TRUE(err.Is(errFTPReplyTooLong)) << label << ": " << err.Message();
    } else {
      EXPECT_TRUE(err.Has(ErrorCode::kTimedOut)) << label << ": " << err.Message();
      // The control time-out ended it, not the request's own 20 s.
      EXPECT_FALSE(err.Is(ErrDeadlineExceeded)) << label << ": " << err.Message();
    }
  }
}

TEST(FTPTransport, RefusesOtherSchemesAndMethods) {
  ScriptedFTPServer server("127.0.0.51", "{}");
  ASSERT_GT(server.port(), 0);
  auto put = ftpRequest(passiveConfig(), "PUT", server.URL("f.bin"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Message(), "unsupported method for FTP: PUT");
  auto http = ftpRequest(passiveConfig(), "GET", "http://127.0.0.1/x");
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().Message(), "unsupported scheme: http");
}

// A one-shot fake proxy: answers its first connection with `reply` once
// the client's request (`request_len` bytes, or a header) has arrived.
class FakeProxy {
 public:
  FakeProxy(std::string reply, std::size_t request_len) {
    listener_ = std::move(*ListenTCP("127.0.0.1", 0));
    thread_ = std::thread([this, reply = std::move(reply), request_len] {
      auto conn = listener_->Accept(Context::Background(), std::chrono::seconds(10));
      if (!conn) return;
      char buf[4096];
      while (request_len ? received_.size() < request_len : received_.find("\r\n\r\n") == std::string::npos) {
        auto r = (*conn)->Read(Context::Background(), buf, std::chrono::seconds(5));
        received_.append(buf, r.n);
        if (r.err) return;
      }
      (void)(*conn)->Write(Context::Background(), reply);
      (*conn)->Read(Context::Background(), buf, std::chrono::seconds(5));  // until the client gives up
    });
  }
  ~FakeProxy() {
    thread_.join();
    listener_->Close();
  }
  int port() const { return std::stoi(SplitHostPort(listener_->Address())->second); }
  const std::string& received() const { return received_; }

 private:
  std::unique_ptr<Listener> listener_;
  std::string received_;
  std::thread thread_;
};

TEST(FTPTransport, ProxyHandshakeRefusals) {
  {
    FakeProxy socks(std::string("\x05\x02", 2), 3);
    auto cfg = passiveConfig();
    cfg.ProxyType = config::ProxyType::kSOCKS5;
    cfg.ProxyAddress = " 127.0.0.1 ";
    cfg.ProxyPort = socks.port();
    auto resp = ftpRequest(cfg, "HEAD", "ftp://files.test/f.bin");
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(),
              "dial control connection failed: SOCKS5 handshake failed: unsupported SOCKS5 auth method: [5 2]");
  }
  {
    FakeProxy http("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", 0);
    auto cfg = passiveConfig();
    cfg.ProxyType = config::ProxyType::kHTTP;
    cfg.ProxyAddress = "127.0.0.1";
    cfg.ProxyPort = http.port();
    cfg.ProxyUsername = "u";
    cfg.ProxyPassword = "p";
    auto resp = ftpRequest(cfg, "HEAD", "ftp://files.test:2121/f.bin");
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(),
              "dial control connection failed: HTTP connect handshake failed: proxy returned status: 407 Proxy "
              "Authentication Required");
    EXPECT_TRUE(http.received().starts_with("CONNECT files.test:2121 HTTP/1.1\r\nHost: files.test:2121\r\n"));
    EXPECT_NE(http.received().find("Proxy-Authorization: Basic " + Base64Encode("u:p") + "\r\n"), std::string::npos);
  }
}

TEST(FTPTransport, PassiveReplyParsing) {
  EXPECT_EQ(parseEPSV("Entering Extended Passive Mode (|||6446|)"), 6446);
  EXPECT_EQ(parseEPSV("no port here"), 0);
  auto a = parsePASV("Entering Passive Mode (10,0,0,5,4,1).");
  EXPECT_EQ(a.Host, "10.0.0.5");
  EXPECT_EQ(a.Port, 1025);
  EXPECT_EQ(parsePASV("(1,2,3)").Port, 0);
  // Numbers past a byte (or a port) name nothing a server could mean.
  EXPECT_EQ(parsePASV("(1,1,1,0,1221,5)").Port, 0);
  EXPECT_EQ(parsePASV("(1,1,1,1000,4,1)").Host, "");
  EXPECT_EQ(parsePASV("(1,1,1,0,00000000000000000004,1)").Port, 0);
  EXPECT_EQ(parseEPSV("(|||65536|)"), 0);
  EXPECT_EQ(parseEPSV("(|||99999999999999999999|)"), 0);
  auto r = parseFTPRange("bytes=100-");
  EXPECT_EQ(r.Start, 100);
  EXPECT_FALSE(r.Bounded);
  r = parseFTPRange("bytes=-5-9");
  EXPECT_EQ(r.Start, 0);
  r = parseFTPRange("bytes=10-5");
  EXPECT_FALSE(r.Bounded);
  r = parseFTPRange("items=1-2");
  EXPECT_EQ(r.Start, 0);
}

}  // namespace
}  // namespace qorv::network

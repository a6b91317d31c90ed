/*
 * Drives the loopback HTTP gateway over raw sockets and compares its answers with what the fake
 * sources behind it saw. Each test starts a gateway, registers a transport to get a route, and
 * gives the route's URL to the source pool as its logical base before it sends a request. A
 * request then goes from the socket through the route's token path and the transport to one of the
 * pool's sources. The tests cover the order of pipelined answers, cancelling a route, and renewing
 * its URL.
 */
#include "torrent/engine/web_seed_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../peers/web_seed_test_support.h"
#include "torrent/peers/web_seed_transport.h"

namespace qorv::torrent {
namespace {

using torrent::testing::FakeSources;
using torrent::testing::FileBytes;

// A blocking client socket to the gateway with a receive time-out, so a
// broken gateway fails the test instead of hanging it.
class RawClient {
 public:
  // A failed connect is only stored in connected_, since gtest's ASSERT macros cannot be used in a
  // constructor. The address must be IPv4: to_v4() throws otherwise, and to_uint() gives host
  // order, hence the htonl.
  RawClient(const WebSeedGateway& gw) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(gw.Port());
    sa.sin_addr.s_addr = htonl(gw.Address().to_v4().to_uint());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the whole test program. A failed ASSERT leaves only this function, not the calling
  // test.
  void Send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
  // Everything until `n` bytes arrived or the peer closed.
  std::string Receive(size_t n) {
    // The result can be longer than n, because whatever a recv delivers is appended whole. A
    // close, an error and the 10 second time-out all end the loop and return what has arrived so
    // far.
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The range is passed with its "bytes=" unit. The blank line ends the request, so joined results
// form a pipeline.
std::string get(const std::string& path, const std::string& range) {
  return "GET " + path + " HTTP/1.1\r\nHost: gw\r\nRange: " + range + "\r\n\r\n";
}

TEST(WebSeedGatewayTest, AnswersPipelinedRangesInOrderThroughTheRoute) {
  auto gw = WebSeedGateway::Start("127.0.0.9");
  ASSERT_TRUE(gw) << gw.error().Message();
  auto sources = std::make_shared<FakeSources>();
  sources->file_size = 1000;
  auto pool = WebSeedSourcePool::New({"http://a/pub/", "http://b/pub/"}, 8, true);
  auto drain = std::make_shared<WebSeedRequestDrain>(2);
  auto transport = std::make_shared<WebSeedTrackingTransport>(WebSeedTransportParts{sources, drain, pool, nullptr});
  auto route = (*gw)->Register(transport);
  ASSERT_NE(route, nullptr);
  pool->SetLogicalBase(route->URL(), true);
  const std::string prefix = route->URL().substr(route->URL().find('/', 7));
  // A slash, 32 hex digits of 4 bits each, and a closing slash make 34 characters.
  EXPECT_EQ(prefix.size(), 1 + 32 + 1u) << "a 128-bit token";

  RawClient c(**gw);
  ASSERT_TRUE(c.connected());
  // All three requests go out in one send, before any answer is read. The last one has an unknown
  // token and its 404 must still wait its turn behind the two ranges.
  c.Send(get(prefix + "t/f.bin", "bytes=0-9") + get(prefix + "t/f.bin", "bytes=100-104") +
         get("/not-a-token/t/f.bin", "bytes=0-1"));
  const std::string first = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/1000\r\nContent-Length: 10\r\n\r\n" +
                            FileBytes(0, 9);
  const std::string second =
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-104/1000\r\nContent-Length: 5\r\n\r\n" + FileBytes(100, 104);
  const std::string third = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(c.Receive(first.size() + second.size() + third.size()), first + second + third);
  auto seen = sources->Requests();
  // Two, not three: the gateway answered the unknown token itself. The hosts below show the two
  // ranges going to different sources, with the token path replaced by the source's "/pub/".
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].host, "a");
  EXPECT_EQ(seen[1].host, "b");
  EXPECT_EQ(seen[1].path, "/pub/t/f.bin");
  EXPECT_EQ(drain->Active(), 0);
}

TEST(WebSeedGatewayTest, CancellingARouteClosesItsConnections) {
  auto gw = WebSeedGateway::Start("127.0.0.9");
  ASSERT_TRUE(gw);
  auto sources = std::make_shared<FakeSources>();
  auto pool = WebSeedSourcePool::New({"http://a/pub/"}, 8, true);
  auto transport = std::make_shared<WebSeedTrackingTransport>(WebSeedTransportParts{sources, nullptr, pool, nullptr});
  auto route = (*gw)->Register(transport);
  pool->SetLogicalBase(route->URL(), true);
  const std::string prefix = route->URL().substr(route->URL().find('/', 7));
  RawClient c(**gw);
  c.Send(get(prefix + "f", "bytes=0-0"));
  const std::string answer =
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/10485760\r\nContent-Length: 1\r\n\r\n" + FileBytes(0, 0);
  // Reading the full answer first leaves the connection open and idle, so the cancel below acts on
  // a connection with no request under way.
  EXPECT_EQ(c.Receive(answer.size()), answer);
  route->Cancel();
  // Asking for far more than one answer keeps Receive reading until recv yields nothing more, so a
  // late reply would be noticed.
  EXPECT_EQ(c.Receive(1 << 20).find("HTTP/1.1"), std::string::npos) << "closed without another answer";
  // The gateway still accepts connections after the cancel; only the route's token is gone. Twelve
  // bytes are just enough for "HTTP/1.1 404".
  RawClient again(**gw);
  again.Send(get(prefix + "f", "bytes=0-0"));
  EXPECT_TRUE(again.Receive(12).starts_with("HTTP/1.1 404"));
}

TEST(WebSeedGatewayTest, RenewedURLsServeTheSameRouteAndMayOutliveTheGateway) {
  auto gw = WebSeedGateway::Start("127.0.0.9");
  ASSERT_TRUE(gw);
  auto sources = std::make_shared<FakeSources>();
  sources->file_size = 100;
  auto pool = WebSeedSourcePool::New({"http://a/pub/"}, 8, true);
  auto transport = std::make_shared<WebSeedTrackingTransport>(WebSeedTransportParts{sources, nullptr, pool, nullptr});
  auto route = (*gw)->Register(transport);
  const std::string first = route->URL();
  pool->SetLogicalBase(first, true);
  const std::string renewed = route->Renew();
  EXPECT_NE(renewed, first);
  EXPECT_EQ(route->URL(), renewed);
  // Renewing adds a URL without ending the old one. The pool's logical base is still the first
  // URL, yet a request through the renewed one must also resolve to the source path checked below.
  for (const std::string& url : {first, renewed}) {
    RawClient c(**gw);
    c.Send(get(url.substr(url.find('/', 7)) + "n/f", "bytes=0-1"));
    EXPECT_TRUE(c.Receive(12).starts_with("HTTP/1.1 206")) << url;
  }
  EXPECT_EQ(sources->Requests().back().path, "/pub/n/f");
  // The gateway goes first on purpose: the route's destructor then runs without it and must not
  // touch it. Nothing is asserted here, so a failure would show as a crash or a hang.
  gw->reset();
  route.reset();
}

}  // namespace
}  // namespace qorv::torrent

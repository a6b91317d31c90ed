/*
 * Starts real engine sessions on loopback and checks how they report a taken port, how a retry
 * loop ends on a free one, and how alerts reach the caller's handler. Each test keeps to its own
 * 127.0.0.x address, so a port held in one cannot disturb another.
 */
#include "torrent/engine/engine_session.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <libtorrent/alert_types.hpp>

#include "torrent/engine/listen_retry.h"
#include "torrent/engine/session_settings.h"

namespace qorv::torrent {
namespace {

namespace asio = boost::asio;

// A TCP port held open on one loopback address for the test's lifetime.
class HeldPort {
 public:
  // Port 0 lets the system pick a free port; the constructor binds and listens at once, so the
  // port is taken as soon as the object exists.
  explicit HeldPort(const std::string& address)
      : acceptor_(ioc_, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0), /*reuse_addr=*/false) {}
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Must stay declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
};

// HeldPort occupies TCP only, so uTP is switched off to leave the TCP listener as the one that
// meets the conflict.
lt::settings_pack loopbackSettings(const std::string& address, int port) {
  LibtorrentEngineConfig cfg;
  cfg.ListenIP = address;
  cfg.NoDHT = true;
  cfg.DisablePortForwarding = true;
  cfg.DisableUTP = true;
  auto pack = DownloadSessionSettings(cfg, port);
  EXPECT_TRUE(pack);
  return *pack;
}

TEST(EngineSessionTest, TakenPortIsAListenFailure) {
  HeldPort held("127.0.0.21");
  auto s = EngineSession::Start({loopbackSettings("127.0.0.21", held.port())});
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsListenFailure(s.error())) << s.error().Message();
  EXPECT_NE(s.error().Message().find("127.0.0.21:" + std::to_string(held.port())), std::string::npos)
      << s.error().Message();
}

TEST(EngineSessionTest, RetryMovesToAFreePortAndListensThere) {
  HeldPort a("127.0.0.22"), b("127.0.0.22");
  int free_port = 0;
  {
    HeldPort probe("127.0.0.22");  // released again before the session binds
    free_port = probe.port();
  }
  // The first two ports are still held by a and b, so two starts fail and the third succeeds:
  // three attempts.
  std::deque<int> ports = {a.port(), b.port(), free_port};
  std::unique_ptr<EngineSession> session;
  int attempts = 0;
  auto st = RunWithListenRetry(
      0,
      [&]() -> Result<int> {
        int p = ports.front();
        ports.pop_front();
        return p;
      },
      [&](int port) -> Status {
        ++attempts;
        auto s = EngineSession::Start({loopbackSettings("127.0.0.22", port)});
        if (!s) return Fail(s.error());
        session = std::move(*s);
        return Ok();
      });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(session->ListenPort(), free_port);
}

TEST(EngineSessionTest, AlertsReachTheHandlerUntilClose) {
  std::mutex mu;
  std::condition_variable cv;
  bool seen = false;
  EngineSessionOptions opts{loopbackSettings("127.0.0.23", 0)};
  // The handler refers to locals by reference; they are declared before the session and so outlive
  // it.
  opts.on_alert = [&](const lt::alert& a) {
    if (a.type() == lt::session_stats_alert::alert_type) {
      std::lock_guard lock(mu);
      seen = true;
      cv.notify_all();
    }
  };
  auto s = EngineSession::Start(std::move(opts));
  ASSERT_TRUE(s) << s.error().Message();
  (*s)->session().post_session_stats();
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen; }));
  // The handler takes this mutex too, so it is released before closing. The second Close checks
  // that repeating it does no harm.
  lock.unlock();
  (*s)->Close();
  (*s)->Close();
}

}  // namespace
}  // namespace qorv::torrent

/*
 * Checks that closing a network scope ends what was started under it and refuses what comes later.
 * The first tests drive the scope directly through its operations and tracked closers. The others
 * give it to a tracker client and close it at different stages: during an HTTP announce, a TLS
 * handshake or a UDP announce, and while a pooled connection is idle. Blocking announces run on a
 * second thread, and each test waits for a sign from the server before closing, so that the close
 * lands in the intended stage.
 */
#include "torrent/peers/tracker_network_scope.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "network/url.h"
#include "support/tls_test_server.h"
#include "torrent/peers/tracker_announcer_test_support.h"
#include "torrent/peers/tracker_client.h"
#include "torrent/peers/tracker_test_support.h"
#include "torrent/support/fixture_tracker.h"

namespace qorv::torrent {
namespace {

using qorv::testing::FixtureAnnounce;
using qorv::testing::FixtureHTTPReply;
using qorv::testing::FixtureTracker;
using qorv::testing::FixtureUDPReply;
using namespace std::chrono_literals;
using testing::DirectNetwork;
using testing::TestRequest;

// How long a cut announce may take to return after the close.
constexpr auto kCutWithin = 1s;

TEST(TrackerNetworkScopeTest, CloseCancelsOperationsRunsClosersOnceAndRefusesLaterWork) {
  auto scope = TrackerNetworkScope::New();
  int closed_a = 0, closed_b = 0, dropped = 0;
  // The returned handle keeps the closer registered, so a and b must stay alive until Close, or
  // their closers would drop out as the third one does.
  auto a = scope->Track([&]() -> Status {
    ++closed_a;
    return Fail(Error::New("close a failed"));
  });
  auto b = scope->Track([&]() -> Status {
    ++closed_b;
    return Fail(Error::New("close b failed"));
  });
  auto gone = scope->Track([&]() -> Status {
    ++dropped;
    return Ok();
  });
  ASSERT_TRUE(a && b && gone);
  gone->reset();  // a resource closed by its user leaves the scope
  auto op = scope->Begin(Context::Background());
  ASSERT_TRUE(op.has_value());
  // Only operations are counted; the two resources still tracked do not add to the figure.
  EXPECT_EQ(scope->Operations(), 1u);

  auto first = scope->Close();
  auto second = scope->Close();
  ASSERT_FALSE(first.has_value());
  // A failing closer does not stop the next one. The errors are joined by newlines, here in the
  // order of tracking.
  EXPECT_EQ(first.error().Message(), "close a failed\nclose b failed");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), first.error()) << "every Close gives the one result";
  EXPECT_EQ(closed_a, 1);
  EXPECT_EQ(closed_b, 1);
  EXPECT_EQ(dropped, 0);
  // The operation's handle is still held here, so Close cancels the context without waiting for
  // the operation to end.
  EXPECT_TRUE((*op)->ctx()->Done());
  // The cause lets an operation tell a closed scope from a cancellation by its own caller.
  EXPECT_TRUE((*op)->ctx()->Cause().Is(ErrNetClosed));
  EXPECT_TRUE(scope->Closed());

  auto later = scope->Begin(Context::Background());
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().Message(), "use of closed network connection");
  EXPECT_FALSE(scope->Track([] { return Ok(); }).has_value());
}

TEST(TrackerNetworkScopeTest, AnEmptyScopeClosesCleanly) {
  auto scope = TrackerNetworkScope::New();
  { auto op = scope->Begin(nullptr); }
  // The handle was destroyed at the end of the block above, so no operation remains when Close
  // runs.
  EXPECT_EQ(scope->Operations(), 0u);
  EXPECT_TRUE(scope->Close().has_value());
}

// Closing the scope in the middle of an HTTP announce ends the announce
// and its connection at once, and every later announce fails.
TEST(TrackerNetworkScopeTest, CloseCutsAnHTTPAnnounceInFlight) {
  FixtureTracker tracker;
  // The tracker takes the request but never answers, which keeps the announce blocked until
  // something cuts it.
  tracker.OnHTTP([](const FixtureAnnounce&) {
    FixtureHTTPReply r;
    r.hang = true;
    return r;
  });
  auto scope = TrackerNetworkScope::New();
  auto client = NewTrackerClient(tracker.URL(), DirectNetwork(scope));
  ASSERT_TRUE(client.has_value());
  auto announce = std::async(std::launch::async, [&] { return (*client)->Announce(Context::Background(), TestRequest()); });
  // Without this wait the close could come before the dial, and the test would only see a refused
  // start.
  ASSERT_TRUE(tracker.WaitForAnnounces(1));
  auto closed_at = std::chrono::steady_clock::now();
  (void)scope->Close();
  ASSERT_EQ(announce.wait_for(kCutWithin), std::future_status::ready);
  EXPECT_FALSE(announce.get().has_value());
  EXPECT_TRUE(tracker.WaitForOpenConnections(0, 1000ms));
  // Covers both waits above, up to one second each, and the time spent in Close itself.
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 2 * kCutWithin);

  // Read after the close, so an equal count later shows that the second announce failed before
  // connecting.
  int connections = tracker.Connections();
  auto later = (*client)->Announce(Context::Background(), TestRequest());
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(later.error().Is(ErrNetClosed));
  EXPECT_EQ(tracker.Connections(), connections) << "nothing dials after the close";
}

// A connection still being set up (here a TLS handshake the server never
// answers) is cut as well.
TEST(TrackerNetworkScopeTest, CloseCutsADialInProgress) {
  qorv::testing::TLSTestServer stalled({.stall_handshake = true});
  auto scope = TrackerNetworkScope::New();
  auto client = NewTrackerClient(stalled.URL("/announce"), DirectNetwork(scope));
  ASSERT_TRUE(client.has_value());
  auto announce = std::async(std::launch::async, [&] { return (*client)->Announce(Context::Background(), TestRequest()); });
  // A received ClientHello means that TCP is connected and the handshake has begun. No announce
  // can have been sent yet, so the tracker-side wait of the other tests would not work here.
  ASSERT_TRUE(testing::Eventually([&] { return !stalled.ClientHellos().empty(); }));
  (void)scope->Close();
  ASSERT_EQ(announce.wait_for(kCutWithin), std::future_status::ready);
  EXPECT_FALSE(announce.get().has_value());
}

TEST(TrackerNetworkScopeTest, CloseClosesIdlePooledConnections) {
  FixtureTracker tracker;
  auto scope = TrackerNetworkScope::New();
  auto client = NewTrackerClient(tracker.URL(), DirectNetwork(scope));
  ASSERT_TRUE(client.has_value());
  // The two announces run one after the other, so the first connection is back in the pool when
  // the second needs one. No operation is running at the close, and the connection can only end
  // because the scope knows of it too.
  ASSERT_TRUE((*client)->Announce(Context::Background(), TestRequest()).has_value());
  ASSERT_TRUE((*client)->Announce(Context::Background(), TestRequest()).has_value());
  EXPECT_EQ(tracker.Connections(), 1) << "the second announce reused the idle connection";
  EXPECT_EQ(tracker.OpenConnections(), 1);
  EXPECT_TRUE(scope->Close().has_value());
  EXPECT_TRUE(tracker.WaitForOpenConnections(0, 1000ms));
}

// Tells whether a UDP port can be bound, given the "ip:port" a datagram came from. A source that
// cannot be split gives false, the same as a port in use.
bool udpPortFree(const std::string& source) {
  auto hp = network::SplitHostPort(source);
  if (!hp) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->second)));
  // Binding the wildcard address conflicts with a socket on any local IPv4 address, so the probe
  // need not know which one the client used.
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  ::close(fd);
  return ok;
}

TEST(TrackerNetworkScopeTest, CloseCutsAUDPAnnounceAndClosesItsSocket) {
  FixtureTracker tracker;
  // Dropping each announce leaves the client waiting and retransmitting, so its socket is open
  // when the scope closes.
  tracker.OnUDP([](const FixtureAnnounce&) { return FixtureUDPReply::Drop(); });
  auto scope = TrackerNetworkScope::New();
  auto client = NewTrackerClient(tracker.UDPURL(), DirectNetwork(scope, 50ms));
  ASSERT_TRUE(client.has_value());
  auto announce = std::async(std::launch::async, [&] { return (*client)->Announce(Context::Background(), TestRequest()); });
  ASSERT_TRUE(tracker.WaitForAnnounces(1));
  std::string source = tracker.LastUDPSource();
  // Proves that the probe notices the client's open socket; otherwise the check after the close
  // would mean nothing.
  EXPECT_FALSE(udpPortFree(source));
  (void)scope->Close();
  ASSERT_EQ(announce.wait_for(kCutWithin), std::future_status::ready);
  auto r = announce.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNetClosed)) << r.error().Message();
  EXPECT_TRUE(udpPortFree(source)) << "the socket was closed";
}

}  // namespace
}  // namespace qorv::torrent

#pragma once
// Internal: the BEP 15 UDP tracker client: connect, then announce, over one
// socket kept for the client's life (opened at the first announce, closed
// by Close or by the network scope). A connection id is reused for a
// minute after it arrived. A request without an answer is sent again
// after the network's retransmission wait, doubling each time (BEP 15:
// 15 s · 2^n), within the caller's context; datagrams that do not come
// from the tracker's address or do not carry our transaction id are
// ignored.
//
// Announces of one client run one at a time (announce_mu_), each on the
// caller's thread, which runs the client's io_context during the exchange.
// Close and the scope's closer may come from any thread: the socket is
// closed at once when idle, else by the announce as it ends (the scope
// cancels it first).

#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "network/url.h"
#include "torrent/peers/tracker_client.h"

namespace qorv::torrent::detail {

class UDPTrackerClient final : public TrackerClient {
 public:
  // `network` is "udp", "udp4" or "udp6".
  static Result<std::unique_ptr<UDPTrackerClient>> New(const network::URL& endpoint, std::string network,
                                                       const TrackerNetwork& net);
  ~UDPTrackerClient() override;

  Result<TrackerAnnounceResponse> Announce(const ContextPtr& ctx, const AnnounceRequest& req) override;
  Status Close() override;
  Duration Timeout(const TrackerAnnouncePolicy& policy) const override { return policy.udp_timeout; }

 private:
  using udp = boost::asio::ip::udp;
  UDPTrackerClient() = default;
  Result<udp::endpoint> resolve(const ContextPtr& ctx);
  Result<TrackerAnnounceResponse> exchange(const ContextPtr& ctx, const udp::endpoint& tracker,
                                           const AnnounceRequest& req);
  // One request and its reply; nullopt when the wait passed without one.
  Result<std::optional<std::string>> roundTrip(const ContextPtr& ctx, const udp::endpoint& tracker,
                                               const std::string& packet, uint32_t transaction_id, Duration wait);

  // The socket's life, shared with the scope's closer so that a closer
  // running while the client goes away never touches freed state.
  struct Socket {
    std::mutex mu;        // never held during an exchange
    bool closed = false;  // guarded by mu
    bool in_use = false;  // guarded by mu: an exchange runs the socket
    boost::asio::io_context io;
    std::unique_ptr<udp::socket> sock;  // guarded by mu while not in use

    // Closes now when idle, else marks it for the running exchange.
    void Close();
    void closeLocked();
  };

  // Set at construction.
  std::string host_;
  uint16_t port_ = 0;
  std::string network_;
  TrackerNetwork net_;
  std::unique_ptr<TrackerNetworkScope::Registration> scope_registration_;

  // One announce at a time; guards the fields below it.
  std::mutex announce_mu_;
  std::optional<uint64_t> connection_id_;
  SteadyTime connection_id_at_;
  udp::endpoint connection_endpoint_;
  std::mt19937 rng_;
  std::shared_ptr<Socket> socket_ = std::make_shared<Socket>();
};

}  // namespace qorv::torrent::detail

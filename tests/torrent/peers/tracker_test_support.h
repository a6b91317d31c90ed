#pragma once
// Helpers shared by the tracker client tests: a request with recognisable
// figures, networks for the clients, and a resolver that records what it
// was asked.

#include <mutex>
#include <string>
#include <vector>

#include "network/resolver.h"
#include "torrent/peers/tracker_network_scope.h"
#include "torrent/peers/tracker_announce.h"

namespace qorv::torrent::testing {

inline Hash20 Bytes20(std::string_view s) {
  Hash20 h{};
  for (size_t i = 0; i < h.size() && i < s.size(); ++i) h[i] = static_cast<unsigned char>(s[i]);
  return h;
}

inline std::string Text20(const Hash20& h) { return std::string(reinterpret_cast<const char*>(h.data()), h.size()); }

// The 40 lower-case hex digits of a hash, as opentracker is told what to track.
inline std::string Hex20(const Hash20& h) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : h) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

inline AnnounceRequest TestRequest(AnnounceEvent event = AnnounceEvent::kStarted, uint16_t port = 6881) {
  AnnounceRequest r;
  r.info_hash = Bytes20(std::string("\x01\x02 info-hash \xff\x00\x7f%&=?#", 20));
  r.peer_id = Bytes20("-QV0100-0123456789ab");
  r.downloaded = 100;
  r.left = 900;
  r.uploaded = 50;
  r.event = event;
  r.key = -123456;
  r.numwant = 200;
  r.port = port;
  return r;
}

// Records every host it resolves; answers through the system's stub.
class RecordingResolver final : public network::Resolver {
 public:
  Result<std::vector<std::string>> LookupHost(const ContextPtr& ctx, const std::string& host) override {
    {
      std::lock_guard lock(mu_);
      hosts_.push_back(host);
    }
    return inner_->LookupHost(ctx, host);
  }
  std::vector<std::string> Hosts() const {
    std::lock_guard lock(mu_);
    return hosts_;
  }

 private:
  std::shared_ptr<network::Resolver> inner_ = network::NewStubResolver();
  mutable std::mutex mu_;
  std::vector<std::string> hosts_;
};

// A direct network (no proxy) for `scope`, UDP retransmissions after
// `retransmit` so that lost datagrams cost the tests little time.
inline TrackerNetwork DirectNetwork(std::shared_ptr<TrackerNetworkScope> scope = nullptr,
                                    Duration retransmit = std::chrono::milliseconds(100)) {
  auto net = BuildTrackerNetwork(std::move(scope), std::nullopt);
  net->udp_retransmit = retransmit;
  return *net;
}

}  // namespace qorv::torrent::testing

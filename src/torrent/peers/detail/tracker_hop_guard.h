#pragma once
// Internal: the checks every hop of an HTTP announce passes, so that a
// stranger's tracker URL (from a torrent, a magnet link or a subscription
// list) cannot turn our announces against the local machine or network:
// - a hop whose address is a loopback address must have a path that
//   starts with "/announce" and has no ".." segment;
// - redirects go only to http and https, at most 10 (network::Client's
//   rule: the announce's client has no transport for any other scheme);
// - once the first hop reached a global address, no redirect may lead to
//   a loopback or private one.
// An IP-literal host is checked before any connection is made; a host name
// is checked against the address its connection really reached (so a
// second DNS answer cannot slip past), or, through the strict proxy, which
// resolves names itself, by its name ("localhost" names are loopback).
//
// TrackerHopGuard is the RoundTripper of one announce: network::Client
// follows the redirects and hands every hop to it, and it forwards each
// hop to the tracker client's pooled transport. Used by the announcing
// thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "network/http_client.h"

namespace qorv::torrent::detail {

enum class AddressScope { kLoopback, kPrivate, kGlobal };

// Loopback: 127/8, ::1 and their IPv4-mapped forms. Private: everything a
// public tracker has no business being: unspecified, RFC 1918, shared
// (100.64/10), link-local, multicast, reserved, unique-local IPv6.
AddressScope ClassifyTrackerAddress(const boost::asio::ip::address& addr);

// The scope known from a host alone: an IP literal's, loopback for
// "localhost" and its subdomains, global for any other name when a proxy
// resolves names (we cannot see the address); nullopt otherwise.
std::optional<AddressScope> ClassifyTrackerHost(std::string_view hostname, bool via_proxy);

// A path a loopback tracker may be asked for.
bool IsLoopbackAnnouncePath(std::string_view path);

// The judgement of one hop by its URL and the scope of its address.
using HopCheck = std::function<Status(const network::URL& url, AddressScope scope)>;

// The frame of both hop guards (announces and web-seed exchanges): a hop
// whose scope is known from its host (ClassifyTrackerHost) is checked
// before it is sent; a host name reached directly is checked against the
// address its connection reached, and a refusal cancels the hop before a
// byte of the request goes out. `unconfirmed` is the refusal's text when
// that address cannot be read. The hop itself goes to `next`.
Result<network::Response> RoundTripCheckingHop(network::RoundTripper& next, const network::Request& req,
                                               bool via_proxy, std::string_view unconfirmed, const HopCheck& check);

class TrackerHopGuard final : public network::RoundTripper {
 public:
  // `transport` is the tracker client's pooled client, whose own transport
  // carries each hop.
  TrackerHopGuard(std::shared_ptr<network::Client> transport, bool via_proxy);

  Result<network::Response> RoundTrip(const network::Request& req) override;

 private:
  Status check(const network::URL& url, AddressScope scope, int hop);

  const std::shared_ptr<network::Client> transport_;
  const bool via_proxy_;
  int hops_ = 0;
  std::optional<AddressScope> first_;  // the first hop's scope, once known
};

}  // namespace qorv::torrent::detail

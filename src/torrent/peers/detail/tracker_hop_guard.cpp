/*
 * Sorts addresses into loopback, private and global scopes and refuses hops by the result.
 * RoundTripCheckingHop takes the scope from the host text when it can, and otherwise from the
 * remote address reported once a connection exists. TrackerHopGuard supplies the rules through
 * check and remembers the hop count and the first hop's scope, so one instance must serve one
 * announce and its redirects, in order.
 */
#include "torrent/peers/detail/tracker_hop_guard.h"

#include "base/quote.h"

namespace qorv::torrent::detail {

namespace {

namespace ip = boost::asio::ip;

struct V4Range {
  uint32_t base;
  int bits;
};

// IPv4 ranges no public tracker lives in.
constexpr V4Range kPrivateV4[] = {
    {0x00000000, 8},   // "this network"
    {0x0A000000, 8},   // RFC 1918
    {0x64400000, 10},  // shared address space (carrier-grade NAT)
    {0xA9FE0000, 16},  // link-local
    {0xAC100000, 12},  // RFC 1918
    {0xC0000000, 24},  // IETF protocol assignments
    {0xC0A80000, 16},  // RFC 1918
    {0xC6120000, 15},  // benchmarking
    {0xE0000000, 4},   // multicast
    {0xF0000000, 4},   // reserved and broadcast
};

bool inRange(uint32_t a, V4Range r) {
  uint32_t mask = r.bits == 0 ? 0 : ~uint32_t(0) << (32 - r.bits);
  return (a & mask) == r.base;
}

AddressScope classifyV4(const ip::address_v4& a) {
  // The table has no entry for 127/8, so without this test loopback would come out as global.
  if (a.is_loopback()) return AddressScope::kLoopback;
  uint32_t v = a.to_uint();
  for (auto r : kPrivateV4) {
    if (inRange(v, r)) return AddressScope::kPrivate;
  }
  return AddressScope::kGlobal;
}

AddressScope classifyV6(const ip::address_v6& a) {
  if (a.is_v4_mapped()) return classifyV4(ip::make_address_v4(ip::v4_mapped, a));
  if (a.is_loopback()) return AddressScope::kLoopback;
  auto b = a.to_bytes();
  // Clearing the lowest bit makes both 0xfc and 0xfd match, which covers fc00::/7.
  bool unique_local = (b[0] & 0xfe) == 0xfc;
  if (a.is_unspecified() || a.is_link_local() || a.is_site_local() || a.is_multicast() || unique_local)
    return AddressScope::kPrivate;
  return AddressScope::kGlobal;
}

std::optional<ip::address> parseAddress(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// "ip:port" or "[v6]:port" → the address.
std::optional<ip::address> addressOfEndpoint(std::string_view text) {
  auto hp = network::SplitHostPort(text);
  if (!hp) return std::nullopt;
  return parseAddress(hp->first);
}

}  // namespace

AddressScope ClassifyTrackerAddress(const ip::address& addr) {
  return addr.is_v4() ? classifyV4(addr.to_v4()) : classifyV6(addr.to_v6());
}

std::optional<AddressScope> ClassifyTrackerHost(std::string_view hostname, bool via_proxy) {
  if (auto a = parseAddress(hostname)) return ClassifyTrackerAddress(*a);
  // Lower-casing and dropping trailing dots lets "LocalHost." match as well.
  std::string host = ToLowerASCII(hostname);
  while (host.ends_with('.')) host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost")) return AddressScope::kLoopback;
  if (via_proxy) return AddressScope::kGlobal;
  return std::nullopt;
}

bool IsLoopbackAnnouncePath(std::string_view path) {
  if (!path.starts_with("/announce")) return false;
  // A server would resolve "/announce/../x" to "/x".
  size_t start = 0;
  // Both slash kinds end a segment, and the last segment is tested too: "/announce/.." is refused,
  // while "/announce/a..b" passes.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

TrackerHopGuard::TrackerHopGuard(std::shared_ptr<network::Client> transport, bool via_proxy)
    : transport_(std::move(transport)), via_proxy_(via_proxy) {}

Status TrackerHopGuard::check(const network::URL& url, AddressScope scope, int hop) {
  if (hop == 0) first_ = scope;
  if (scope == AddressScope::kLoopback && !IsLoopbackAnnouncePath(url.Path))
    return Fail(Error::New("回环地址上的 Tracker 路径必须以 /announce 开头"));
  // Applies only after a global first hop; a tracker that starts on a loopback or private address
  // may redirect to any scope.
  if (hop > 0 && first_ == AddressScope::kGlobal && scope != AddressScope::kGlobal)
    return Fail(Error::New("Tracker 重定向不能从公网地址转到本机或内网地址"));
  return Ok();
}

Result<network::Response> RoundTripCheckingHop(network::RoundTripper& next, const network::Request& req,
                                               bool via_proxy, std::string_view unconfirmed, const HopCheck& check) {
  if (auto known = ClassifyTrackerHost(req.Url.Hostname(), via_proxy)) {
    if (auto st = check(req.Url, *known); !st) return Fail(st.error());
    return next.RoundTrip(req);
  }
  auto hop_ctx = Context::WithCancel(req.Context());
  // Shared between the callback and this function, which is how the verdict gets back here after
  // the round trip.
  auto refusal = std::make_shared<Error>();
  network::Request r = req;
  r.Ctx = hop_ctx;
  auto outer = req.Trace;
  const network::URL url = req.Url;
  const std::string unconfirmed_text(unconfirmed);
  r.Trace = std::make_shared<network::ConnTrace>(network::ConnTrace{[=](const network::GotConnInfo& info) {
    auto addr = addressOfEndpoint(info.RemoteAddress);
    Status st = addr ? check(url, ClassifyTrackerAddress(*addr)) : Status(Fail(Error::New(unconfirmed_text)));
    if (!st) {
      *refusal = st.error();
      hop_ctx->CancelWithCause(st.error());
    }
    // The request's own trace was replaced above, so its callback is forwarded here, even for a
    // refused hop.
    if (outer && outer->GotConn) outer->GotConn(info);
  }});
  auto resp = next.RoundTrip(r);
  // Tested before resp so that the caller gets the reason for the refusal instead of a
  // cancellation error; a response that arrived anyway is closed and dropped.
  if (refusal->valid()) {
    if (resp && resp->Body) (void)resp->Body->Close();
    return Fail(*refusal);
  }
  return resp;
}

Result<network::Response> TrackerHopGuard::RoundTrip(const network::Request& req) {
  // The number is fixed before sending and captured by value, so the check sees its own hop: 0 for
  // the first request, 1 for the first redirect.
  const int hop = hops_++;
  return RoundTripCheckingHop(
      transport_->Transport(), req, via_proxy_, "无法确认 Tracker 连接的地址",
      [this, hop](const network::URL& url, AddressScope scope) { return check(url, scope, hop); });
}

}  // namespace qorv::torrent::detail

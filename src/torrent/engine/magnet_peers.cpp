/*
 * Splits a magnet's peer entries into two groups: IP endpoints that are ready to use and host
 * names that need DNS first. Both parsers cut at the last colon and apply the same port rules, but
 * accept disjoint kinds of host, so an entry lands in one list at most. MagnetDirectPeers and
 * MagnetDirectPeerHosts filter the same parsed entries through them. DirectPeerHostLookup then
 * resolves the names on its own thread and passes the endpoints to a callback until it is stopped.
 */
#include "torrent/engine/magnet_peers.h"

#include <algorithm>
#include <charconv>

#include <libtorrent/address.hpp>

#include "base/logger.h"
#include "base/quote.h"
#include "network/resolver.h"
#include "torrent/core/error.h"
#include "torrent/core/magnet.h"

namespace qorv::torrent {

std::optional<lt::tcp::endpoint> ParseDirectPeerAddress(std::string_view text) {
  text = TrimSpace(text);
  // The last colon separates the port, so "[::1]:6881" gives "[::1]" and "6881". A colon in first
  // place means an empty host and is refused.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end pointer must reach the end of the text, or "6881x" would pass as 6881. A value like
  // 70000 still fits in unsigned and is caught by the range test; one too large for unsigned sets
  // ec.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  boost::system::error_code bad;
  const lt::address addr = lt::make_address(std::string(host), bad);
  // A v6 address must come in brackets, or its last group reads as a port.
  if (bad || addr.is_v6() != bracketed) return std::nullopt;
  return lt::tcp::endpoint(addr, static_cast<uint16_t>(port));
}

std::optional<std::pair<std::string, uint16_t>> ParseDirectPeerHost(std::string_view text) {
  text = TrimSpace(text);
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  // Names only: letters, digits, '-' and '.', not all digits and dots.
  const bool name_chars = std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  const bool numeric = std::ranges::all_of(host, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  if (!name_chars || numeric) return std::nullopt;
  return std::make_pair(host, static_cast<uint16_t>(port));
}

Result<std::vector<lt::tcp::endpoint>> MagnetDirectPeers(std::string_view magnet_uri, std::string_view task_id) {
  std::vector<lt::tcp::endpoint> out;
  if (TrimSpace(magnet_uri).empty()) return out;
  auto magnet = ParseMagnet(magnet_uri);
  if (!magnet) return Fail(NewError(kErrInvalidMagnet, "build_download_spec", task_id, "", magnet.error()));
  for (const std::string& text : magnet->PeerAddresses) {
    auto ep = ParseDirectPeerAddress(text);
    // Unusable entries are skipped without an error, so one bad peer does not fail the task. The
    // linear search drops repeats while keeping the link's order.
    if (ep && std::ranges::find(out, *ep) == out.end()) out.push_back(*ep);
  }
  return out;
}

std::vector<DirectPeerHost> MagnetDirectPeerHosts(std::string_view magnet_uri) {
  std::vector<DirectPeerHost> out;
  if (TrimSpace(magnet_uri).empty()) return out;
  auto magnet = ParseMagnet(magnet_uri);
  if (!magnet) return out;
  for (const std::string& text : magnet->PeerAddresses) {
    auto host = ParseDirectPeerHost(text);
    if (host && std::ranges::find(out, *host) == out.end()) out.push_back(std::move(*host));
  }
  return out;
}

std::unique_ptr<DirectPeerHostLookup> DirectPeerHostLookup::Start(std::vector<DirectPeerHost> hosts,
                                                                  std::shared_ptr<network::Resolver> resolver,
                                                                  AddFn add, std::string task_id) {
  if (hosts.empty() || !resolver || !add) return nullptr;
  std::unique_ptr<DirectPeerHostLookup> lookup(new DirectPeerHostLookup());
  lookup->ctx_ = Context::WithCancel(Context::Background());
  // The thread gets its own copies of the context, hosts, resolver and callback and does not touch
  // the lookup object. Whatever `add` refers to must still live until Stop has joined the thread.
  lookup->thread_ = std::thread([ctx = lookup->ctx_, hosts = std::move(hosts), resolver = std::move(resolver),
                                 add = std::move(add), task_id = std::move(task_id)] {
    for (const auto& [host, port] : hosts) {
      auto ips = resolver->LookupHost(ctx, host);
      // Looked at before the answer: after Stop has cancelled, a finished lookup is dropped
      // without reaching `add`, and a cancelled one is not logged as a DNS failure.
      if (ctx->Done()) return;
      if (!ips) {
        Debugf("[DEBUG][BT Download] x.pe 主机名解析失败: task={} host={} err={}", task_id, host, ips.error());
        continue;
      }
      std::vector<lt::tcp::endpoint> peers;
      for (const std::string& ip : *ips) {
        boost::system::error_code bad;
        const lt::address addr = lt::make_address(ip, bad);
        const lt::tcp::endpoint ep(addr, port);
        if (!bad && std::ranges::find(peers, ep) == peers.end()) peers.push_back(ep);
      }
      Debugf("[DEBUG][BT Download] x.pe 主机名已解析: task={} host={} addresses={}", task_id, host, peers.size());
      if (!peers.empty()) add(std::move(peers));
    }
  });
  return lookup;
}

DirectPeerHostLookup::~DirectPeerHostLookup() { Stop(); }

void DirectPeerHostLookup::Stop() {
  // A second caller arriving during the join blocks in call_once until the first is done, so both
  // return only after the thread has ended. Later calls, the destructor's included, do nothing.
  std::call_once(stop_once_, [this] {
    ctx_->Cancel();
    if (thread_.joinable()) thread_.join();
  });
}

}  // namespace qorv::torrent

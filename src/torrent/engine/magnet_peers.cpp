#include "torrent/engine/magnet_peers.h"

#include <algorithm>
#include <charconv>

#include <libtorrent/address.hpp>

#include "base/quote.h"
#include "torrent/core/error.h"
#include "torrent/core/magnet.h"

namespace qorv::torrent {

std::optional<lt::tcp::endpoint> ParseDirectPeerAddress(std::string_view text) {
  text = TrimSpace(text);
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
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
    if (ep && std::ranges::find(out, *ep) == out.end()) out.push_back(*ep);
  }
  return out;
}

}  // namespace qorv::torrent

/*
 * Lists this machine's interface addresses and removes peers that match them on the listen port.
 * The functions share no state; the caller passes the address list in.
 */
#include "torrent/peers/detail/own_address.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace qorv::torrent::detail {

namespace ip = boost::asio::ip;

std::vector<ip::address> InterfaceAddresses() {
  std::vector<ip::address> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, so DropOwnAddress can still match loopback and unspecified
  // addresses.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may report an interface without an address.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // s_addr is in network byte order, while make_address_v4 takes a host-order integer.
      out.push_back(ip::make_address_v4(ntohl(sa->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::copy_n(sa->sin6_addr.s6_addr, 16, b.begin());
      out.push_back(ip::make_address_v6(b));
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<TrackerPeer> DropOwnAddress(std::vector<TrackerPeer> peers, uint16_t listen_port,
                                        const std::vector<ip::address>& local) {
  if (listen_port == 0) return peers;
  std::erase_if(peers, [&](const TrackerPeer& p) {
    // Other clients on this machine use other ports and are kept.
    if (p.endpoint.port() != listen_port) return false;
    const ip::address a = p.endpoint.address();
    if (a.is_loopback() || a.is_unspecified()) return true;
    return std::find(local.begin(), local.end(), a) != local.end();
  });
  return peers;
}

}  // namespace qorv::torrent::detail

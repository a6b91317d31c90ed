#pragma once
// Internal: trackers such as opentracker list the announcer itself among
// the peers. Handing that entry to the engine would make it dial itself;
// peers at one of this machine's addresses on our own listen port are
// dropped before the peers are passed on.

#include <cstdint>
#include <functional>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "torrent/peers/tracker_announce.h"

namespace qorv::torrent::detail {

using LocalAddresses = std::function<std::vector<boost::asio::ip::address>()>;

// The addresses of this machine's interfaces (getifaddrs).
std::vector<boost::asio::ip::address> InterfaceAddresses();

// `peers` without those at `listen_port` on a loopback, unspecified or
// local address. A listen port of 0 drops nothing.
std::vector<TrackerPeer> DropOwnAddress(std::vector<TrackerPeer> peers, uint16_t listen_port,
                                        const std::vector<boost::asio::ip::address>& local);

}  // namespace qorv::torrent::detail

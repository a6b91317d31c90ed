#pragma once
// How the peer-policy models name an engine peer connection.

#include <cstdint>

namespace qorv::torrent {

// A number the engine picks for each peer connection, unique among its live
// connections (the address of the connection's peer plugin serves). The
// models never interpret it.
enum class PeerConnectionId : uint64_t {};

// A BitTorrent peer ID is 20 raw bytes.
inline constexpr size_t kPeerIDBytes = 20;

}  // namespace qorv::torrent

#pragma once
// The direct peer addresses ("x.pe") of a task's magnet link as endpoints
// libtorrent can connect to when the task is added. Pure; thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libtorrent/socket.hpp>

#include "base/error.h"

namespace qorv::torrent {

// "a.b.c.d:port" or "[v6]:port" (surrounding spaces ignored); nullopt for
// anything else, host names included: resolving them here would send a
// name lookup past the proxy and the peer filter.
std::optional<lt::tcp::endpoint> ParseDirectPeerAddress(std::string_view text);

// "host:port" where host is a name, not an IP literal; nullopt otherwise.
// The magnet inspector resolves these itself (outside strict proxy mode).
std::optional<std::pair<std::string, uint16_t>> ParseDirectPeerHost(std::string_view text);

// The link's usable direct peers in order, each once. A blank link has
// none; a link that does not parse is BT_INVALID_MAGNET "build_download_spec"
// for `task_id`.
Result<std::vector<lt::tcp::endpoint>> MagnetDirectPeers(std::string_view magnet_uri, std::string_view task_id);

}  // namespace qorv::torrent

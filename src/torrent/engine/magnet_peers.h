#pragma once
// The direct peer addresses ("x.pe") of a task's magnet link as endpoints
// libtorrent can connect to when the task is added (pure; thread-safe), and
// the lookup of its host-name entries, which libtorrent would drop:
// DirectPeerHostLookup resolves them with our own DNS client on a thread of
// its own, so no engine lock and no libtorrent thread waits for DNS, and
// hands every address it learns to the torrent. Its owner (the task's
// engine handle) stops it before the torrent leaves the session.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

#include <libtorrent/socket.hpp>

#include "base/context.h"
#include "base/error.h"

namespace qorv::network {
class Resolver;
}  // namespace qorv::network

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

using DirectPeerHost = std::pair<std::string, uint16_t>;

// The link's "x.pe" entries that name a host, in order, each once; none for
// a blank link or one that does not parse (MagnetDirectPeers reports that).
std::vector<DirectPeerHost> MagnetDirectPeerHosts(std::string_view magnet_uri);

class DirectPeerHostLookup {
 public:
  using AddFn = std::function<void(std::vector<lt::tcp::endpoint>)>;

  // Starts resolving `hosts` one after the other; each host's addresses go
  // to `add` (on the lookup's thread) as soon as its answer is in. Null
  // when there is nothing to resolve or no resolver.
  static std::unique_ptr<DirectPeerHostLookup> Start(std::vector<DirectPeerHost> hosts,
                                                     std::shared_ptr<network::Resolver> resolver, AddFn add,
                                                     std::string task_id);
  ~DirectPeerHostLookup();  // Stop
  // Cancels the lookup in progress and waits for the thread; `add` is not
  // called any more once it returns. Idempotent; any thread but the
  // lookup's own.
  void Stop();

 private:
  DirectPeerHostLookup() = default;
  ContextPtr ctx_;
  std::thread thread_;
  std::once_flag stop_once_;
};

}  // namespace qorv::torrent

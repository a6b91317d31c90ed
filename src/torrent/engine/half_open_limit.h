#pragma once
// The half-open connection limits (per task and per engine client) over
// libtorrent 2.0, which has none of its own any more.
//
// libtorrent counts a connection attempt under way among a torrent's peers
// and starts new attempts only while the torrent is below its connection
// limit. So a torrent's limit of "established connections plus the
// attempts it may still have open" bounds its half-open attempts: once a
// second (the torrent plugin's tick, on libtorrent's network thread) the
// limit becomes established + allowance, where the allowance is the
// per-task limit, shared out so that the client's torrents together stay
// within the per-client limit. An attempt that completes holds its slot
// until the next tick; one that fails frees it at once. The limit never
// falls below the connections the torrent has (so none is dropped for it)
// and never rises above the per-task connection cap.
//
// Differences from a real half-open limit, which libtorrent 2.0 cannot
// give: the limit is re-balanced once a second, not at every attempt, and
// the per-client share is the limit divided evenly over the client's
// torrents (at least one attempt each).
//
// Threads: HalfOpenBudget is thread-safe (the torrents of several clients
// use one); the plugin runs on its session's network thread only.

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <libtorrent/extensions.hpp>
#include <libtorrent/torrent_handle.hpp>

namespace qorv::torrent {

// The torrent's connection limit for the next second: the connections it
// has that are established, plus `allowance` attempts; at least
// `connections` (established and half-open together), at most `max_peers`
// when that is above 0.
int HalfOpenConnectionLimit(int connections, int half_open, int allowance, int max_peers);

class HalfOpenBudget {
 public:
  // Limits of 0 or less are not applied; `max_peers`: the per-task
  // connection cap (0 or less: none).
  HalfOpenBudget(int per_task, int per_client, int max_peers);

  // Whether either half-open limit is applied.
  bool Limited() const { return per_task_ > 0 || per_client_ > 0; }
  int MaxPeers() const { return max_peers_; }

  // A torrent of client `client` joins; it leaves when the token goes.
  std::shared_ptr<void> Join(const void* client);
  // How many attempts one torrent of `client` may have open at once.
  int Allowance(const void* client) const;

 private:
  const int per_task_;
  const int per_client_;
  const int max_peers_;
  mutable std::mutex mu_;
  std::unordered_map<const void*, int> torrents_;  // guarded by mu_: per client
};

// The add_torrent_params extension that applies the budget to one torrent
// of `client`.
using TorrentExtension =
    std::function<std::shared_ptr<lt::torrent_plugin>(const lt::torrent_handle&, lt::client_data_t)>;
TorrentExtension HalfOpenLimitExtension(std::shared_ptr<HalfOpenBudget> budget, const void* client);

}  // namespace qorv::torrent

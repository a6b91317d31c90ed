#pragma once
// Keeps one session's ip_filter on the IP blocklist's current snapshot.
//
// Start applies the current snapshot's shared engine filter before it
// returns (so nothing the session does escapes the list), then applies the
// filter of every later snapshot from a thread of its own: a reloaded list
// may need its filter built, which the blocklist's change listener must not
// wait for. The owner destroys the follower before closing the session;
// after the destructor returns `apply` is never called again.
//
// Threads: `apply` runs on the starting thread, on the follower's thread
// and on Sync's caller, never twice at once.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <libtorrent/ip_filter.hpp>

#include "torrent/peers/ip_blocklist.h"

namespace qorv::torrent {

class IPFilterFollower {
 public:
  using Apply = std::function<void(const lt::ip_filter&)>;

  // Null when `list` is null (nothing to follow).
  static std::unique_ptr<IPFilterFollower> Start(std::shared_ptr<IPBlocklist> list, Apply apply);
  ~IPFilterFollower();

  // Applies the current snapshot now unless it is the one applied; a
  // caller about to add a torrent calls it, so the torrent starts under the
  // list as it stands even when the follower's thread has not caught up.
  void Sync();
  IPFilterFollower(const IPFilterFollower&) = delete;
  IPFilterFollower& operator=(const IPFilterFollower&) = delete;

 private:
  IPFilterFollower(std::shared_ptr<IPBlocklist> list, Apply apply);
  void applyLocked(const IPBlocklistSnapshotPtr& snap);  // apply_mu_ held
  void run();

  std::shared_ptr<IPBlocklist> list_;
  Apply apply_;
  int listener_ = 0;
  std::mutex apply_mu_;              // held while applying; before mu_
  IPBlocklistSnapshotPtr applied_;  // guarded by apply_mu_
  std::mutex mu_;
  std::condition_variable cv_;
  IPBlocklistSnapshotPtr pending_;  // guarded by mu_
  bool stop_ = false;               // guarded by mu_
  std::thread thread_;
};

}  // namespace qorv::torrent

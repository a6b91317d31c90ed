#pragma once
// InspectorSessionHost: the magnet inspector's libtorrent session, shared
// by every inspector client whose session settings are the same (listen
// address, discovery, transports, encryption, identity, proxy, limits, the
// IP blocklist and peer filter objects). Building a session and handing it
// a large blocklist's filter costs far more than an inspection (libtorrent
// copies the whole filter into each session), so a host outlives its
// clients: it stays warm for kInspectorSessionLinger after the last client
// lets go, then closes. At most kMaxWarmInspectorSessions idle hosts are
// kept; a newer one closes the longest idle. Clients made with test
// options (settings tweaks, a port source of their own) get a host of
// their own that closes with them.
//
// A host carries the session, its metadata-only storage, the blocklist
// follower and the alert router, which hands each alert to the watch of
// the torrent it names (so several inspections share one alert pump).
//
// Threads: Acquire and Release from any thread; the cache has its own lock
// and a reaper thread that closes expired hosts (never under the lock);
// the router has its own lock; libtorrent is thread-safe. The reaper is
// stopped and every warm host closed by an exit handler registered once a
// session exists, before libtorrent's own static state goes away.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/alert.hpp>
#include <libtorrent/session_handle.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include "base/error.h"
#include "torrent/engine/engine_config.h"
#include "torrent/engine/engine_session.h"
#include "torrent/engine/ip_filter_follower.h"
#include "torrent/engine/metadata_only_slot.h"

namespace qorv::torrent {

class InspectorEvidenceRecord;
struct InspectorClientOptions;

inline constexpr std::chrono::seconds kInspectorSessionLinger{30};
inline constexpr int kMaxWarmInspectorSessions = 4;

// One fetch's view of its torrent, fed by the host's router.
struct InspectorWatch {
  lt::torrent_handle handle;
  const void* owner = nullptr;  // the client that added the torrent
  std::shared_ptr<InspectorEvidenceRecord> evidence;
  std::mutex mu;
  std::condition_variable cv;
  bool metadata = false;        // guarded by mu
  bool torrent_closed = false;  // guarded by mu
  bool client_closed = false;   // guarded by mu
  // The torrent as a metadata source ("xs"/"as") served it; guarded by mu.
  std::shared_ptr<lt::torrent_info> sourced;

  void Set(bool InspectorWatch::*flag) {
    std::lock_guard lock(mu);
    this->*flag = true;
    cv.notify_all();
  }
  void Notify() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
};

class InspectorSessionHost {
 public:
  // A warm host for these settings, or a new one. BT_INSPECTION_CLIENT_ERROR
  // "create_inspector_client" (or a settings step's operation) when the
  // session cannot be built.
  static Result<std::shared_ptr<InspectorSessionHost>> Acquire(const LibtorrentInspectorConfig& cfg,
                                                               const InspectorClientOptions& options);
  // The client is done with the host; a shared host starts lingering when
  // its last client lets go, a private one closes.
  static void Release(const std::shared_ptr<InspectorSessionHost>& host);
  // Closes every idle warm host now (their sessions shut down); hosts in
  // use close when their last client lets go. For shutdown and tests.
  static void CloseIdle();
  // Warm hosts in the cache, idle or not.
  static int WarmCount();

  ~InspectorSessionHost();
  InspectorSessionHost(const InspectorSessionHost&) = delete;
  InspectorSessionHost& operator=(const InspectorSessionHost&) = delete;

  lt::session_handle session() { return session_->session(); }
  MetadataOnlyStorage& storage() { return *storage_; }
  // Brings the session's filter onto the list's current snapshot.
  void SyncFilter();

  // False once the host is closed (the watch is not added).
  bool AddWatch(const std::shared_ptr<InspectorWatch>& w);
  void RemoveWatch(const std::shared_ptr<InspectorWatch>& w);
  // Ends every watch of `owner` with the client-closed outcome.
  void CloseOwner(const void* owner);

  struct Router;

 private:
  InspectorSessionHost() = default;
  void close();

  std::shared_ptr<MetadataOnlyStorage> storage_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<IPFilterFollower> follower_;
  std::unique_ptr<EngineSession> session_;
  std::string key_;     // empty: private to one client
  int users_ = 0;       // guarded by the cache's lock
  std::chrono::steady_clock::time_point idle_since_{};  // guarded by the cache's lock

  friend class InspectorSessionCache;
};

// An inspector client's failure in `operation` (BT_INSPECTION_CLIENT_ERROR), with
// what caused it.
Error InspectionClientError(std::string_view operation, const Error& cause);

}  // namespace qorv::torrent

/*
 * Builds the sessions that magnet inspections run on and reuses them across clients whose settings
 * give the same key. Acquire asks the cache for a warm host and otherwise starts a session, wires
 * its alerts to the host's router, and inserts the host if it may be shared. Each Acquire is
 * paired with one Release, which starts the idle time that the reaper thread measures. Fetches
 * wait on watches: the router turns alerts into flags on them, and closing a client or a host sets
 * a flag too, so that no waiter is left behind. Sessions are closed by the host's destructor,
 * which the cache runs without holding its lock.
 */
#include "torrent/engine/inspector_session_host.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <libtorrent/alert_types.hpp>

#include "torrent/core/error.h"
#include "torrent/engine/inspector_trackers.h"
#include "torrent/engine/libtorrent_inspector_client.h"
#include "torrent/engine/task_disk_io.h"
#include "torrent/peers/ip_blocklist.h"

namespace qorv::torrent {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Everything the session is built from. Objects count by identity: the
// manager hands every inspection the same blocklist and peer filter.
std::string SessionKey(const LibtorrentInspectorConfig& cfg) {
  // Limits are normalized first, so two configurations that differ only in how they spell the same
  // effective limits share a session.
  const MetadataLimits l = NormalizeMetadataLimits(cfg.Limits);
  std::string key = fmt::format("{}\n{}{}{}{}\n{}\n{}\n{}\n{} {} {} {} {} {} {}\n{}\n{}", cfg.ListenIP, cfg.NoDHT,
                                cfg.DisablePEX, cfg.DisableUTP, cfg.DisableTCP, cfg.EncryptionMode,
                                cfg.Identity.BEP20Prefix, cfg.Identity.ExtendedHandshakeClientVersion,
                                l.MaxMetainfoBytes, l.MaxInfoBytes, l.MaxFiles, l.MaxPieces, l.MaxTrackers,
                                l.MaxTrackerBytes, l.MaxMagnetBytes, static_cast<const void*>(cfg.IPBlocklist.get()),
                                static_cast<const void*>(cfg.PeerFilter.get()));
  // User name and password each carry their length, so the boundary between them cannot shift:
  // "ab" with "c" gives "2:ab1:c", while "a" with "bc" gives "1:a2:bc".
  if (cfg.Proxy) {
    // The credentials are part of what the session is built from; the key
    // never leaves this cache.
    key += fmt::format("\nproxy {}:{} {}:{}{}:{}", cfg.Proxy->Address, cfg.Proxy->Port, cfg.Proxy->Username.size(),
                       cfg.Proxy->Username, cfg.Proxy->Password.size(), cfg.Proxy->Password);
  }
  return key;
}

bool SharedOptions(const InspectorClientOptions& options) {
  if (options.tweak_settings) return false;
  // A std::function cannot be compared with another, but target() exposes a stored plain function
  // pointer. It returns null for a lambda, even one that only calls RandomListenRetryPort, so such
  // a client gets a private host.
  auto* fn = options.ports.target<Result<int> (*)()>();
  return fn && *fn == &RandomListenRetryPort;
}

}  // namespace

Error InspectionClientError(std::string_view operation, const Error& cause) {
  return NewError(kErrInspectionClient, operation, "", "", cause);
}

// ---------------------------------------------------------------- router

struct InspectorSessionHost::Router {
  std::shared_ptr<IPBlocklist> blocklist;
  std::mutex mu;
  std::vector<std::shared_ptr<InspectorWatch>> watches;  // guarded by mu
  bool closed = false;                                   // guarded by mu

  // Returns an owning copy, so the watch stays alive after the lock is dropped even if RemoveWatch
  // runs meanwhile. Callers then take the watch's own lock without holding this one.
  std::shared_ptr<InspectorWatch> find(const lt::torrent_handle& h) {
    std::lock_guard lock(mu);
    for (const auto& w : watches) {
      if (w->handle == h) return w;
    }
    return nullptr;
  }
  // Copies the matching watches but leaves them in the list; RemoveWatch takes them out. With
  // `all` the router is marked closed under the same lock as the copy, so a watch being added is
  // either in the result or refused by AddWatch, and cannot miss the closing flag.
  std::vector<std::shared_ptr<InspectorWatch>> take(const void* owner, bool all) {
    std::lock_guard lock(mu);
    if (all) closed = true;
    std::vector<std::shared_ptr<InspectorWatch>> out;
    for (const auto& w : watches) {
      if (all || w->owner == owner) out.push_back(w);
    }
    return out;
  }
  void onAlert(const lt::alert& a) {
    if (auto* m = lt::alert_cast<lt::metadata_received_alert>(&a)) {
      if (auto w = find(m->handle)) w->Set(&InspectorWatch::metadata);
    } else if (auto* e = lt::alert_cast<lt::torrent_error_alert>(&a)) {
      // A torrent error, a file error and a removal all end the fetch in the same way, through
      // torrent_closed.
      if (auto w = find(e->handle)) w->Set(&InspectorWatch::torrent_closed);
    } else if (auto* f = lt::alert_cast<lt::file_error_alert>(&a)) {
      if (auto w = find(f->handle)) w->Set(&InspectorWatch::torrent_closed);
    } else if (auto* r = lt::alert_cast<lt::torrent_removed_alert>(&a)) {
      if (auto w = find(r->handle)) w->Set(&InspectorWatch::torrent_closed);
    } else if (auto* t = lt::alert_cast<lt::tracker_reply_alert>(&a)) {
      auto w = find(t->handle);
      // The info hash is left empty because the handle has already picked the watch; Observe skips
      // its hash check for an empty one.
      if (w && w->evidence) w->evidence->Observe({"tracker_announce_successful", "", t->tracker_url()});
    } else if (auto* b = lt::alert_cast<lt::peer_blocked_alert>(&a)) {
      // The list's hit count includes the peers inspections refuse.
      if (b->reason == lt::peer_blocked_alert::ip_filter && blocklist) (void)blocklist->Lookup(b->endpoint.address());
    }
  }
};

bool InspectorSessionHost::AddWatch(const std::shared_ptr<InspectorWatch>& w) {
  std::lock_guard lock(router_->mu);
  if (router_->closed) return false;
  router_->watches.push_back(w);
  return true;
}

void InspectorSessionHost::RemoveWatch(const std::shared_ptr<InspectorWatch>& w) {
  std::lock_guard lock(router_->mu);
  std::erase(router_->watches, w);
}

void InspectorSessionHost::CloseOwner(const void* owner) {
  for (const auto& w : router_->take(owner, false)) w->Set(&InspectorWatch::client_closed);
}

void InspectorSessionHost::SyncFilter() {
  if (follower_) follower_->Sync();
}

void InspectorSessionHost::close() {
  // The order matters. The follower pushes filters into the session, so it goes first; the watches
  // are flagged next, so that waiting fetches wake before the session shuts down. A host whose
  // session never started passes through here as well, hence the null checks.
  follower_.reset();
  if (router_) {
    for (const auto& w : router_->take(nullptr, true)) w->Set(&InspectorWatch::client_closed);
  }
  if (session_) session_->Close();
}

InspectorSessionHost::~InspectorSessionHost() { close(); }

// ---------------------------------------------------------------- cache

class InspectorSessionCache {
 public:
  // Never destroyed: the exit handler empties it while libtorrent's state
  // still exists, and a static destructor would run after that.
  static InspectorSessionCache& Get() {
    static auto* cache = new InspectorSessionCache();
    return *cache;
  }

  std::shared_ptr<InspectorSessionHost> Find(const std::string& key) {
    std::lock_guard lock(mu_);
    if (stopping_) return nullptr;
    for (const auto& h : hosts_) {
      if (h->key_ == key) {
        // Counted under the same lock as the lookup, so neither the reaper nor an eviction can
        // take an idle host between finding it and handing it out.
        ++h->users_;
        return h;
      }
    }
    return nullptr;
  }

  // Keeps a new shared host (one user); false once the process is exiting.
  bool Insert(const std::shared_ptr<InspectorSessionHost>& host) {
    std::vector<std::shared_ptr<InspectorSessionHost>> evicted;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      host->users_ = 1;
      hosts_.insert(hosts_.begin(), host);
      // Beyond the bound, the longest idle hosts go.
      while (static_cast<int>(hosts_.size()) > kMaxWarmInspectorSessions) {
        // Only hosts without users can be evicted, and the new one counts as used. When every host
        // is in use the loop stops and the cache stays above the bound: six busy hosts remain six,
        // and the surplus goes at a later insert or when its linger time ends.
        auto oldest = hosts_.end();
        for (auto it = hosts_.begin(); it != hosts_.end(); ++it) {
          if ((*it)->users_ == 0 && (oldest == hosts_.end() || (*it)->idle_since_ < (*oldest)->idle_since_)) oldest = it;
        }
        if (oldest == hosts_.end()) break;
        evicted.push_back(std::move(*oldest));
        hosts_.erase(oldest);
      }
      if (!exit_registered_) {
        exit_registered_ = true;
        // Registered after libtorrent's statics exist, so it runs before
        // they are destroyed.
        std::atexit([] { Get().Shutdown(); });
      }
      // The thread starts with the first host kept, so a process that never shares a session has
      // no reaper.
      if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
    }
    cv_.notify_all();
    return true;  // `evicted` closes here, outside the lock
  }

  void Release(InspectorSessionHost& host) {
    {
      std::lock_guard lock(mu_);
      if (--host.users_ > 0) return;
      // The idle time starts at the last release, and a host found again before it runs out simply
      // gets a new start time later. The notification below is needed because the reaper may be
      // waiting without a deadline if it saw no idle host.
      host.idle_since_ = SteadyClock::now();
    }
    cv_.notify_all();
  }

  void CloseIdle() {
    // Declared outside the locked block, so the hosts are destroyed after the lock is released and
    // a slow session shutdown does not hold up other callers.
    std::vector<std::shared_ptr<InspectorSessionHost>> idle;
    {
      std::lock_guard lock(mu_);
      for (auto it = hosts_.begin(); it != hosts_.end();) {
        if ((*it)->users_ == 0) {
          idle.push_back(std::move(*it));
          it = hosts_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  int Count() {
    std::lock_guard lock(mu_);
    return static_cast<int>(hosts_.size());
  }

  void Shutdown() {
    std::vector<std::shared_ptr<InspectorSessionHost>> all;
    {
      std::lock_guard lock(mu_);
      // Once this is set, Find returns nothing and Insert refuses, so a late Acquire yields a
      // private host. Hosts still in use survive here through their clients' references; the
      // others close when `all` goes out of scope, after the reaper has been joined.
      stopping_ = true;
      all = std::move(hosts_);
      hosts_.clear();
    }
    cv_.notify_all();
    if (reaper_.joinable()) reaper_.join();
  }

 private:
  InspectorSessionCache() = default;

  // Each pass collects the expired hosts and the earliest coming deadline. With a linger of 30
  // seconds, hosts idle since second 0 and second 10 give a wait until second 30. An early wake-up
  // is harmless, as the deadlines are computed again.
  void reap() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      const auto now = SteadyClock::now();
      std::vector<std::shared_ptr<InspectorSessionHost>> expired;
      std::optional<SteadyClock::time_point> next;
      for (auto it = hosts_.begin(); it != hosts_.end();) {
        if ((*it)->users_ == 0) {
          const auto due = (*it)->idle_since_ + kInspectorSessionLinger;
          if (due <= now) {
            expired.push_back(std::move(*it));
            it = hosts_.erase(it);
            continue;
          }
          if (!next || due < *next) next = due;
        }
        ++it;
      }
      if (!expired.empty()) {
        // Closing happens unlocked, so the list may change meanwhile; the scan therefore starts
        // over instead of using the `next` found before.
        lock.unlock();
        expired.clear();  // closes the sessions
        lock.lock();
        continue;
      }
      if (next) {
        cv_.wait_until(lock, *next);
      } else {
        cv_.wait(lock);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<InspectorSessionHost>> hosts_;  // guarded by mu_, newest first
  bool stopping_ = false;                                      // guarded by mu_
  bool exit_registered_ = false;                               // guarded by mu_
  std::thread reaper_;  // started under mu_; joined by Shutdown
};

// ---------------------------------------------------------------- host

Result<std::shared_ptr<InspectorSessionHost>> InspectorSessionHost::Acquire(const LibtorrentInspectorConfig& cfg,
                                                                            const InspectorClientOptions& options) {
  const bool shared = SharedOptions(options);
  std::string key;
  if (shared) {
    key = SessionKey(cfg);
    // The lock is not held while a session is built, so two callers that both miss may each insert
    // a host under the same key. Find then hands out the newer one, and the other expires after
    // its release.
    if (auto warm = InspectorSessionCache::Get().Find(key)) return warm;
  }

  std::shared_ptr<InspectorSessionHost> host(new InspectorSessionHost());
  host->storage_ = std::make_shared<MetadataOnlyStorage>(cfg.Limits);
  host->router_ = std::make_shared<Router>();
  host->router_->blocklist = cfg.IPBlocklist;
  std::unique_ptr<EngineSession> session;
  // Settings and options are built afresh for the port of each call, and `session` is set only
  // after a successful start, so a failed attempt leaves no session behind.
  auto st = RunWithListenRetry(0, options.ports, [&](int port) -> Status {
    auto pack = InspectorSessionSettings(cfg, port);
    if (!pack) return Fail(pack.error());
    if (options.tweak_settings) options.tweak_settings(*pack);
    EngineSessionOptions so;
    so.settings = std::move(*pack);
    so.disk = TaskDiskIOConstructor({nullptr, host->storage_});
    // A configured proxy turns peer exchange off even where the configuration allows it.
    so.pex = !cfg.DisablePEX && !cfg.Proxy;
    so.filter = cfg.PeerFilter;
    // The callback refers weakly to the router and not to the host, so it does not prolong the
    // life of either; alerts that arrive after the router is gone are dropped.
    so.on_alert = [router = std::weak_ptr<Router>(host->router_)](const lt::alert& a) {
      if (auto r = router.lock()) r->onAlert(a);
    };
    auto s = EngineSession::Start(std::move(so));
    if (!s) return Fail(s.error());
    session = std::move(*s);
    return Ok();
  });
  if (!st) {
    // An error that already has a code keeps its own operation; only uncoded ones are wrapped.
    if (CodedErrorOf(st.error())) return Fail(st.error());
    return Fail(InspectionClientError("create_inspector_client", st.error()));
  }
  // The session holds the snapshot's shared filter (built once per
  // snapshot) and follows a list reloaded while it lives.
  lt::session_handle handle = session->session();
  host->follower_ = IPFilterFollower::Start(cfg.IPBlocklist, [handle](const lt::ip_filter& f) mutable {
    handle.set_ip_filter(f);
  });
  host->session_ = std::move(session);
  if (shared) {
    // The key and the session must be in place before Insert, because another thread can find and
    // use the host at once. If the cache refuses it, the empty key makes the host private again.
    host->key_ = std::move(key);
    if (!InspectorSessionCache::Get().Insert(host)) host->key_.clear();
  }
  return host;
}

void InspectorSessionHost::Release(const std::shared_ptr<InspectorSessionHost>& host) {
  // A private host needs no step here; it closes when its last reference goes. For a shared one a
  // second call for the same Acquire would take away another client's count.
  if (host && !host->key_.empty()) InspectorSessionCache::Get().Release(*host);
}

void InspectorSessionHost::CloseIdle() { InspectorSessionCache::Get().CloseIdle(); }

int InspectorSessionHost::WarmCount() { return InspectorSessionCache::Get().Count(); }

}  // namespace qorv::torrent

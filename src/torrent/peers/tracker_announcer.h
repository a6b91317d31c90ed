#pragma once
// TrackerAnnouncer: keeps one running task announced to its HTTP, HTTPS and
// UDP trackers. It sends "started" first, "completed" once when the task
// completes during the run, regular announces on each tracker's interval,
// backs off after failures, and "stopped" (within 3 s) to every tracker it
// contacted when it is closed. Peers it learns go to the engine (without
// our own address); each tracker's row in the task's status store follows
// every attempt.
//
// Threads: one loop thread per announcer owns every endpoint's schedule;
// one short-lived worker per attempt (at most one per tracker) reports
// through a queue. SetSeeding and Close come from any thread. Owned by the
// task's engine handle, which closes it before dropping the torrent (the
// "stopped" announces still read its figures).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/panic_safe.h"
#include "base/thread_set.h"
#include "torrent/peers/announce_limiter.h"
#include "torrent/peers/announce_policy.h"
#include "torrent/peers/tracker_client.h"
#include "torrent/peers/tracker_status.h"

namespace qorv::torrent {

// The engine side of one task's torrent.
class TrackerAnnounceSource {
 public:
  virtual ~TrackerAnnounceSource() = default;

  struct Figures {
    Hash20 info_hash{};  // v1, or the first 20 bytes of the v2 hash
    Hash20 peer_id{};    // the engine client's announce peer id
    int64_t downloaded = 0;  // useful payload received
    int64_t left = 0;        // bytes of the pieces not yet complete, skipped files included
    int64_t uploaded = 0;
    uint16_t listen_port = 0;
    int peers = 0;  // the torrent's connected peers, for numwant
  };
  // Read on an announce worker right before each attempt.
  virtual Figures Read() = 0;
  // Peers from a tracker, never empty. Called on the loop thread.
  virtual void AddPeers(std::vector<TrackerPeer> peers) = 0;
  // The torrent's active peers. Called on the loop thread.
  virtual int ActivePeers() = 0;
  // A context that ends when the torrent holds every piece and none waits
  // for its hash check (a task whose skipped files leave pieces missing
  // never gets there). Null: never.
  virtual ContextPtr Completed() = 0;
};

struct TrackerAnnouncerConfig {
  std::string task_id;
  std::vector<std::string> urls;  // the managed URLs of SplitManagedTrackerTiers
  std::shared_ptr<TrackerAnnounceSource> source;
  std::shared_ptr<TrackerStatusStore> statuses;    // may be null
  std::shared_ptr<TrackerNetworkScope> scope;      // the engine client's
  std::optional<SOCKS5ProxyConfig> proxy;          // strict mode
  std::shared_ptr<TrackerAnnounceLimiter> limiter;  // the engine's; null grants every slot
  int max_peer_connections = 0;                    // MaxPeerConnectionsPerTask; <= 0 means 32

  // Injected by tests; defaults otherwise.
  std::shared_ptr<Clock> clock;  // RealClock
  std::function<std::vector<boost::asio::ip::address>()> local_addresses;  // the interfaces' addresses
  // Adjusts the network built for the clients (tests shorten UDP waits).
  std::function<void(TrackerNetwork&)> tune_network;
};

class TrackerAnnouncer {
 public:
  // Starts the loop and gives the announcer; nullptr when there is nothing
  // to announce: no source, no URL, no network (every row then "error"),
  // or no tracker whose client could be made.
  static std::unique_ptr<TrackerAnnouncer> New(TrackerAnnouncerConfig cfg);
  ~TrackerAnnouncer();  // closes
  TrackerAnnouncer(const TrackerAnnouncer&) = delete;
  TrackerAnnouncer& operator=(const TrackerAnnouncer&) = delete;

  // Chooses the longer back-off table of a seeding task.
  void SetSeeding(bool seeding) { seeding_.store(seeding); }

  // Ends the run, sends "stopped" to every tracker that was announced to
  // (3 s for all), closes the clients and gives their joined close
  // failures. Once; every caller waits for the first and gets its result.
  Status Close();

 private:
  struct Endpoint;
  struct Attempt;
  struct Stamp {
    WallTime wall;
    SteadyTime mono;
  };
  explicit TrackerAnnouncer(TrackerAnnouncerConfig cfg);
  Stamp now() const;
  AnnounceRequest request(AnnounceEvent event) const;

  // The loop (tracker_announcer_loop.cpp).
  void run();
  ContextPtr dispatchDue(const Stamp& now);
  std::optional<SteadyTime> nextDue() const;
  void startAttempt(Endpoint& ep, AnnounceEvent event);
  void handleResult(Attempt a);
  void handleSuccess(Endpoint& ep, const Attempt& a);
  void markCompleted(const Stamp& now);
  void sendStopped();

  // Set at construction.
  TrackerAnnouncerConfig cfg_;
  const TrackerAnnouncePolicy policy_ = kDefaultTrackerAnnouncePolicy;
  int32_t key_ = 0;
  int max_peers_ = 0;
  ContextPtr run_ctx_;
  ContextPtr completed_signal_;  // may be null
  bool initially_complete_ = false;

  // Loop thread only.
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  bool completed_ = false;

  std::atomic<bool> seeding_{false};

  // Guards the reports of the workers and the loop's current wait.
  std::mutex mu_;
  std::vector<Attempt> results_;  // guarded by mu_
  ContextPtr wake_;              // guarded by mu_: ends the loop's current wait

  ThreadSet workers_;
  std::thread loop_;
  std::once_flag close_once_;
  Error close_err_;  // written once inside close_once_
};

// 4 bytes of the cryptographic random source as a big-endian signed
// number; the low 32 bits of the time in nanoseconds when it fails. One
// key serves a whole run.
int32_t NewTrackerAnnounceKey();

// The kind of an announce failure for log lines (never its text, which
// may hold tracker URLs): "none", "timeout", "canceled", "http_transport",
// "network" or "tracker_response".
std::string_view TrackerErrorKind(const Error& err);

}  // namespace qorv::torrent

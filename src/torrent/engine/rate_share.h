#pragma once
// Splitting one global rate limit between the engine's sessions.
//
// libtorrent's rate limits belong to one session, and the engine keeps two
// (the normal one and the private one). To make the user's limit hold for
// both together, each session gets a share of it, and the shares always
// add up to the limit. Once a second the engine looks at what each session
// did and shares the limit out again by demand:
// - a session whose peers wait for its limiter (libtorrent counts them
//   when it posts its statistics), or that moved nearly all its share
//   (90 % or more), is held by the limit;
// - any other session is held back by its peers: it keeps what it moved
//   plus a little room to grow (15 % and a small floor);
// - the sessions the limit holds split the rest equally;
// - when none is held by the limit, the rest is spread equally, so either
//   side can speed up at once.
// A session that starts moving from its floor is held by it at once and
// so gets its equal part of the rest a round later.
//
// libtorrent's limiter hands out quota in large grants (a peer asks for
// what its whole request queue will bring, and a channel saves up to three
// seconds of quota), so what a session moves in one second swings between
// nothing and several times its share. SessionRateMeter therefore answers
// rates averaged over the last three seconds, from libtorrent's session
// statistics (received and sent bytes, counted as the limiter counts them,
// and the peers waiting in each limiter).
//
// Threads: ShareRateLimit is pure. A meter is fed by its session's alert
// pump and read by the engine's upkeep thread; it is thread-safe.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <libtorrent/fwd.hpp>

namespace qorv::torrent {

// From this part of its share on, a session counts as held by the limit.
inline constexpr double kRateShareUsedPart = 0.90;
// Room a held-back session keeps above what it moved.
inline constexpr double kRateShareGrowth = 1.15;
// The least share of a session: a hundredth of the limit (at least 4 KiB/s,
// never above an equal part). An idle session wastes it; one that starts
// moving has its peers waiting for the limiter at once and so gets more a
// round later.
inline constexpr int64_t kRateShareFloorDivisor = 100;
inline constexpr int64_t kRateShareMinFloor = 4096;
// What a session's rates are averaged over.
inline constexpr std::chrono::seconds kRateShareWindow{3};

// What one session did in the last round.
struct RateShareDemand {
  int64_t rate = 0;      // bytes per second it moved
  int64_t share = 0;     // the share it had meanwhile
  bool waiting = false;  // its peers waited for its limiter
};

// The new shares of `limit` (> 0), one per session in order, adding up to
// `limit`. One session gets all of it; none gives an empty list.
std::vector<int64_t> ShareRateLimit(int64_t limit, std::span<const RateShareDemand> sessions);

// `limit` in `n` equal parts (the remainder to the first), for a new set of
// sessions or a new limit; 0 (unlimited) gives every session 0.
std::vector<int64_t> EqualRateShares(int64_t limit, size_t n);

// A share scaled from the old limit to the new one (an old or new limit of
// 0 gives an equal part instead).
std::vector<int64_t> ScaleRateShares(const std::vector<int64_t>& shares, int64_t old_limit, int64_t new_limit);

class SessionRateMeter {
 public:
  struct Rates {
    int64_t download = 0;  // bytes per second received
    int64_t upload = 0;    // bytes per second sent
    // Peers waited for the download (upload) limiter in one of the last
    // two samples.
    bool download_waiting = false;
    bool upload_waiting = false;
  };

  // Records the session's figures from a statistics alert; on the
  // session's alert pump.
  void Record(const lt::session_stats_alert& stats);
  // Records figures directly (tests): byte counters and the peers waiting
  // in the download and upload limiters.
  void Record(int64_t received, int64_t sent, int64_t down_queue, int64_t up_queue, std::chrono::nanoseconds at);

  // Takes in the newest sample, if it is new, and answers the rates over
  // the window up to it; none when no new sample has come or it is the
  // first.
  std::optional<Rates> Take();

 private:
  struct Sample {
    int64_t received = 0;
    int64_t sent = 0;
    int64_t down_queue = 0;
    int64_t up_queue = 0;
    std::chrono::nanoseconds at{0};
  };
  std::mutex mu_;
  std::optional<Sample> newest_;  // guarded by mu_
  // Guarded by mu_: the samples taken in, oldest first; those inside the
  // window and one before it (the base of the rates).
  std::deque<Sample> taken_;
};

}  // namespace qorv::torrent

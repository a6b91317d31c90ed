#pragma once
// UnverifiedBudget: one task's cap on downloaded bytes that are written but
// not yet verified, as the disk back-end applies it.
//
// libtorrent 2.0 has no such cap. What it offers is the disk back-end's
// write back-pressure: a peer whose block write is still outstanding and
// for which async_write said "exceeded" is not read from until that write
// completes. So the back-end holds back the completion of a write that
// would start a new piece while the task is at its cap; that peer stops
// delivering (libtorrent stops reading its socket) until verified pieces
// bring the task back under the cap. Writes into pieces already under way
// always pass, so started pieces can finish and be hashed. A piece's bytes
// leave the count when its hash is answered (pass or fail: a failed piece
// is cleared and fetched again) or when it is cleared.
//
// When the pieces in flight cannot finish because the peers that hold
// their blocks are the ones held back, nothing would ever be verified: a
// hold that has seen no verification for kStallRelease is let go (the
// oldest first), so the cap can be overshot by at most one piece per
// held peer and stall interval, and the download never stops.
//
// A limit of 0 or less means no cap. Threads: libtorrent's network thread
// only (async_write, the posted hash and clear answers, the back-end's
// timer); not thread-safe.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qorv::torrent::detail {

class UnverifiedBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kStallRelease{2000};

  explicit UnverifiedBudget(int64_t limit) : limit_(limit) {}

  bool Capped() const { return limit_ > 0; }
  int64_t Limit() const { return limit_; }
  // Written (or being written) and not yet verified.
  int64_t Unverified() const { return unverified_; }
  size_t Held() const { return held_.size(); }

  // A block of `bytes` for `piece` is handed to the disk. Returns a hold id
  // (above 0) when its completion must wait, 0 when it may complete at once.
  uint64_t Admit(int piece, int bytes, Clock::time_point now);
  // The write behind hold `id` has ended; `complete` answers libtorrent.
  // Runs it now when the hold was already let go, else keeps it.
  void Written(uint64_t id, std::function<void()> complete);
  // The piece was hashed or cleared: its bytes leave the count. Gives the
  // completions that may run now.
  std::vector<std::function<void()>> Settle(int piece, Clock::time_point now);
  // The back-end's periodic look: lets the oldest hold go when nothing was
  // verified for kStallRelease.
  std::vector<std::function<void()>> ReleaseStalled(Clock::time_point now);
  // The storage goes away: every hold is let go.
  std::vector<std::function<void()>> ReleaseAll();

 private:
  struct Hold {
    uint64_t id = 0;
    std::function<void()> complete;  // set once the write has ended
  };
  // Lets the front hold go; its completion, when the write has ended.
  void releaseFront(std::vector<std::function<void()>>& out);

  const int64_t limit_;
  int64_t unverified_ = 0;
  std::unordered_map<int, int64_t> pieces_;  // unverified bytes per piece under way
  std::deque<Hold> held_;                    // oldest first; not yet let go
  // Holds let go before their write ended: their completion runs on Written.
  std::unordered_set<uint64_t> released_early_;
  uint64_t next_id_ = 1;
  Clock::time_point progress_at_{};  // the last verification, or the first hold since
};

}  // namespace qorv::torrent::detail

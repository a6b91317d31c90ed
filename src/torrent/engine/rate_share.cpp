/*
 * Splits a byte rate between sessions so that the parts sum to the limit, and measures how fast a
 * session moves bytes. The meter turns growing byte counters into averaged rates, figures of the
 * kind ShareRateLimit weighs against the shares in force. Integer division and scaling by doubles
 * drop fractions, so the splitting functions put the difference on one entry at the end. Record
 * only replaces the latest sample; Take moves it into the history and computes from there, both
 * under one mutex.
 */
#include "torrent/engine/rate_share.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session_stats.hpp>

namespace qorv::torrent {

namespace {

// Gives the rounding remainder to the first share so the sum is exact.
void settleSum(std::vector<int64_t>& shares, int64_t limit) {
  if (shares.empty()) return;
  int64_t sum = std::accumulate(shares.begin(), shares.end(), int64_t{0});
  shares.front() += limit - sum;
}

// Counted the way libtorrent's rate limiter counts: payload and protocol
// bytes, no IP overhead (rate_limit_ip_overhead is off in our sessions).
struct CounterIndexes {
  // find_metric_idx answers -1 for a name libtorrent does not know; Record checks for that before
  // it indexes the counters.
  int received = lt::find_metric_idx("net.recv_bytes");
  int sent = lt::find_metric_idx("net.sent_bytes");
  int down_queue = lt::find_metric_idx("net.limiter_down_queue");
  int up_queue = lt::find_metric_idx("net.limiter_up_queue");
};

const CounterIndexes& counterIndexes() {
  static const CounterIndexes idx;
  return idx;
}

}  // namespace

std::vector<int64_t> EqualRateShares(int64_t limit, size_t n) {
  std::vector<int64_t> out(n, 0);
  if (n == 0 || limit <= 0) return out;
  for (auto& s : out) s = limit / static_cast<int64_t>(n);
  settleSum(out, limit);
  return out;
}

std::vector<int64_t> ScaleRateShares(const std::vector<int64_t>& shares, int64_t old_limit, int64_t new_limit) {
  if (old_limit <= 0 || new_limit <= 0) return EqualRateShares(new_limit, shares.size());
  std::vector<int64_t> out;
  out.reserve(shares.size());
  for (int64_t s : shares) {
    // Doubles avoid overflowing the product of two 64-bit numbers. Shares 34, 33, 33 taken from
    // 100 to 50 become 17, 16, 16, and settleSum makes the first 18.
    out.push_back(static_cast<int64_t>(static_cast<double>(s) * static_cast<double>(new_limit) /
                                       static_cast<double>(old_limit)));
  }
  settleSum(out, new_limit);
  return out;
}

std::vector<int64_t> ShareRateLimit(int64_t limit, std::span<const RateShareDemand> sessions) {
  const size_t n = sessions.size();
  if (n == 0) return {};
  if (n == 1 || limit <= 0) return EqualRateShares(limit, n);
  const int64_t equal = limit / static_cast<int64_t>(n);
  // The cap at an equal part makes all floors together fit in the limit: for two sessions, a limit
  // of 1,000,000 gives a floor of 10,000, while 6,000 gives 3,000 rather than 4,096.
  const int64_t floor = std::min(std::max(limit / kRateShareFloorDivisor, kRateShareMinFloor), equal);

  std::vector<int64_t> out(n, 0);
  std::vector<bool> used(n, false);
  size_t used_count = 0;
  int64_t held_back = 0;  // what the held-back sessions keep
  for (size_t i = 0; i < n; ++i) {
    const RateShareDemand& d = sessions[i];
    // Without the test for a positive share, an idle session with share 0 would pass as held by
    // the limit, since 0 >= 0.
    used[i] = d.waiting || (d.share > 0 && static_cast<double>(d.rate) >= kRateShareUsedPart * static_cast<double>(d.share));
    if (used[i]) {
      ++used_count;
      continue;
    }
    double keep = static_cast<double>(std::max<int64_t>(d.rate, 0)) * kRateShareGrowth + static_cast<double>(floor);
    out[i] = static_cast<int64_t>(std::min(keep, static_cast<double>(limit)));
    held_back += out[i];
  }
  // The sessions the limit holds keep at least their floor each.
  const int64_t room_for_held = limit - floor * static_cast<int64_t>(used_count);
  // The room cannot be negative, as the floor is at most an equal part, so held_back is above zero
  // in the division and the scale stays between 0 and 1.
  if (held_back > room_for_held) {
    const double scale = static_cast<double>(room_for_held) / static_cast<double>(held_back);
    held_back = 0;
    for (size_t i = 0; i < n; ++i) {
      if (used[i]) continue;
      out[i] = static_cast<int64_t>(static_cast<double>(out[i]) * scale);
      held_back += out[i];
    }
  }
  const int64_t rest = limit - held_back;
  if (used_count > 0) {
    for (size_t i = 0; i < n; ++i) {
      if (used[i]) out[i] = rest / static_cast<int64_t>(used_count);
    }
  } else {
    for (auto& s : out) s += rest / static_cast<int64_t>(n);
  }
  // The remainder goes to the first session the limit holds (or the first).
  int64_t sum = std::accumulate(out.begin(), out.end(), int64_t{0});
  auto first_used = std::find(used.begin(), used.end(), true);
  out[first_used == used.end() ? 0 : static_cast<size_t>(first_used - used.begin())] += limit - sum;
  return out;
}

void SessionRateMeter::Record(const lt::session_stats_alert& stats) {
  const CounterIndexes& idx = counterIndexes();
  lt::span<const int64_t> c = stats.counters();
  for (int i : {idx.received, idx.sent, idx.down_queue, idx.up_queue}) {
    if (i < 0 || i >= c.size()) return;
  }
  // The alert's own timestamp is used, so a delay before the alert is handled does not distort the
  // rates.
  Record(c[idx.received], c[idx.sent], c[idx.down_queue], c[idx.up_queue],
         std::chrono::duration_cast<std::chrono::nanoseconds>(stats.timestamp().time_since_epoch()));
}

void SessionRateMeter::Record(int64_t received, int64_t sent, int64_t down_queue, int64_t up_queue,
                              std::chrono::nanoseconds at) {
  std::lock_guard lock(mu_);
  newest_ = Sample{received, sent, down_queue, up_queue, at};
}

std::optional<SessionRateMeter::Rates> SessionRateMeter::Take() {
  std::lock_guard lock(mu_);
  // Demanding a strictly later time keeps a sample from being taken twice and makes the divisor
  // below greater than zero.
  if (!newest_ || (!taken_.empty() && newest_->at <= taken_.back().at)) return std::nullopt;
  taken_.push_back(*newest_);
  // Keep one sample at or before the window's start as the base.
  while (taken_.size() > 2 && taken_[1].at <= taken_.back().at - kRateShareWindow) taken_.pop_front();
  if (taken_.size() < 2) return std::nullopt;
  // With samples at 0, 1, 2, 3 and 4 seconds, the one at 0 has been dropped, since the one at 1 is
  // already three seconds old; the rates then cover 1 to 4.
  const Sample& base = taken_.front();
  const Sample& last = taken_.back();
  const Sample& before = taken_[taken_.size() - 2];
  const double seconds = std::chrono::duration<double>(last.at - base.at).count();
  auto perSecond = [&](int64_t now, int64_t then) {
    return static_cast<int64_t>(std::llround(static_cast<double>(std::max<int64_t>(now - then, 0)) / seconds));
  };
  Rates r;
  r.download = perSecond(last.received, base.received);
  r.upload = perSecond(last.sent, base.sent);
  r.download_waiting = last.down_queue > 0 || before.down_queue > 0;
  r.upload_waiting = last.up_queue > 0 || before.up_queue > 0;
  return r;
}

}  // namespace qorv::torrent

#include "torrent/engine/unverified_budget.h"

#include <algorithm>

namespace qorv::torrent::detail {

uint64_t UnverifiedBudget::Admit(int piece, int bytes, Clock::time_point now) {
  auto [it, fresh] = pieces_.try_emplace(piece, 0);
  // A new piece waits while the task is at its cap; a piece under way
  // always takes its blocks, so it can finish and be verified. The first
  // piece of an empty count always starts, or nothing would ever move.
  const bool hold = Capped() && fresh && unverified_ > 0 && unverified_ + bytes > limit_;
  it->second += bytes;
  unverified_ += bytes;
  if (!hold) return 0;
  if (held_.empty()) progress_at_ = now;
  const uint64_t id = next_id_++;
  held_.push_back(Hold{id, nullptr});
  return id;
}

void UnverifiedBudget::Written(uint64_t id, std::function<void()> complete) {
  if (released_early_.erase(id) > 0) {
    complete();
    return;
  }
  auto it = std::ranges::find_if(held_, [id](const Hold& h) { return h.id == id; });
  if (it == held_.end()) {
    complete();  // not held (any more): nothing to wait for
    return;
  }
  it->complete = std::move(complete);
}

void UnverifiedBudget::releaseFront(std::vector<std::function<void()>>& out) {
  Hold h = std::move(held_.front());
  held_.pop_front();
  if (h.complete) {
    out.push_back(std::move(h.complete));
  } else {
    released_early_.insert(h.id);
  }
}

std::vector<std::function<void()>> UnverifiedBudget::Settle(int piece, Clock::time_point now) {
  std::vector<std::function<void()>> out;
  if (auto it = pieces_.find(piece); it != pieces_.end()) {
    unverified_ -= it->second;
    pieces_.erase(it);
    progress_at_ = now;
  }
  // Under the cap again: every held peer may go on (each starts its piece;
  // the next round of new pieces is measured against the cap again).
  while (!held_.empty() && unverified_ <= limit_) releaseFront(out);
  return out;
}

std::vector<std::function<void()>> UnverifiedBudget::ReleaseStalled(Clock::time_point now) {
  std::vector<std::function<void()>> out;
  if (!held_.empty() && now - progress_at_ >= kStallRelease) {
    releaseFront(out);
    progress_at_ = now;
  }
  return out;
}

std::vector<std::function<void()>> UnverifiedBudget::ReleaseAll() {
  std::vector<std::function<void()>> out;
  while (!held_.empty()) releaseFront(out);
  return out;
}

}  // namespace qorv::torrent::detail

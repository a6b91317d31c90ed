/*
 * Implements chunk handout over a list that only grows: entries keep their index, so the id map
 * stays valid without updates. A chunk goes from pending to downloading to completed, and a
 * failure or reset sends it back to pending. Methods that move a chunk into or out of completed
 * adjust completed_ in the same step, which lets IsAllCompleted compare two counters without
 * taking mu_. Stealing is the one path that adds chunks, and it takes the victim's cursor lock
 * inside mu_, so that order must be kept.
 */
#include "downloader/chunk_scheduler.h"

#include <algorithm>
#include <limits>
#include <random>
#include <unordered_set>

#include "base/logger.h"

namespace qorv::downloader {

namespace {
// max(speed x 5 s truncated to whole bytes, 2 MiB); a speed that is not a
// finite positive number counts as 0.
int64_t smartStealCap(double speed) {
  const double bytes = speed * ChunkScheduler::kSmartStealSeconds;
  // Written as a negated comparison so that NaN, which fails every comparison, also gets the
  // floor.
  if (!(bytes > 0)) return ChunkScheduler::kMinSmartStealCap;
  // Converting a double outside int64_t's range is undefined, so large products stop here, a
  // little below 2^63 (about 9.22e18).
  if (bytes >= 9.0e18) return std::numeric_limits<int64_t>::max();
  return std::max(static_cast<int64_t>(bytes), ChunkScheduler::kMinSmartStealCap);
}
}  // namespace

ChunkScheduler::ChunkScheduler(ChunkList chunks) {
  int max_id = -1;
  int32_t completed = 0;
  for (auto& c : chunks) {
    if (!c) continue;
    max_id = std::max(max_id, c->ID);
    if (c->Status == ChunkStatus::kCompleted) ++completed;
    // Must run before push_back, while size() is still the index this chunk will get. With a
    // repeated id emplace keeps the earlier entry.
    by_id_.emplace(c->ID, chunks_.size());
    chunks_.push_back(std::move(c));
  }
  next_id_.store(static_cast<int64_t>(max_id) + 1);
  completed_.store(completed);
  total_.store(static_cast<int32_t>(chunks_.size()));
}

// The caller must hold mu_. Null means an unknown id.
Chunk* ChunkScheduler::findLocked(int id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : chunks_[it->second].get();
}

ChunkPtr ChunkScheduler::GetPendingChunk(int worker) {
  std::lock_guard lock(mu_);
  // The scan restarts at the front, so a failed chunk, which keeps its place, is handed out again
  // before later pending ones. Its cursor is untouched and the new holder resumes there.
  for (const auto& c : chunks_) {
    if (c->Status != ChunkStatus::kPending) continue;
    c->Status = ChunkStatus::kDownloading;
    c->WorkerID = worker;
    c->Splittable = true;
    return c;
  }
  return nullptr;
}

ChunkPtr ChunkScheduler::StealWork(int worker, double speed, bool smart) {
  std::lock_guard lock(mu_);
  Chunk* victim = nullptr;
  int64_t best = kMinStealRemainder;
  for (const auto& c : chunks_) {
    if (c->Status != ChunkStatus::kDownloading || !c->Splittable || c->WorkerID == worker) continue;
    // Only an estimate: the victim's worker can advance the cursor without mu_, so the choice made
    // here is checked again below.
    const int64_t remaining = c->Remaining();
    if (remaining > best) {
      best = remaining;
      victim = c.get();
    }
  }
  if (!victim) return nullptr;

  int64_t split = 0;
  int64_t victim_end = 0;
  {
    // Re-read, check and lower End under the victim's cursor lock: the
    // victim's worker claims under the same lock, so it either claimed
    // before (and the split starts after its claim) or claims after (and is
    // cut at the new End). Without this, a claim between the read and the
    // store could run past the new End and two chunks would own its bytes.
    std::lock_guard cursor_lock(victim->cursor_mu_);
    const int64_t current = victim->current_.load(std::memory_order_relaxed);
    victim_end = victim->end_.load(std::memory_order_relaxed);
    // End is inclusive, hence the + 1. With current 0 and End 1048575, half is 524288: the victim
    // keeps [0-524287] and the thief gets [524288-1048575]. An odd byte stays with the victim.
    const int64_t half = (victim_end - current + 1) / 2;
    int64_t stolen = half;
    if (smart) {
      stolen = std::min(stolen, smartStealCap(speed));
    }
    split = victim_end - stolen;
    // The victim may have shrunk since the scan: with 400 KiB left, each half would be 200 KiB and
    // the steal is given up. End is not stored yet, so the victim is unchanged.
    if (split - current + 1 < kMinSplitPart || stolen < kMinSplitPart) return nullptr;
    victim->end_.store(split, std::memory_order_release);
  }
  // Counts from Start, not from the cursor, so it includes what the victim has already downloaded.
  victim->TotalBytes = split - victim->Start + 1;

  const int id = static_cast<int>(next_id_.fetch_add(1));
  auto stolen = std::make_shared<Chunk>(id, split + 1, victim_end);
  // Created as downloading, never pending, so GetPendingChunk cannot give it to a second worker.
  stolen->Status = ChunkStatus::kDownloading;
  stolen->WorkerID = worker;
  stolen->Splittable = true;
  by_id_.emplace(id, chunks_.size());
  chunks_.push_back(stolen);
  // The victim is not completed at this point, so completed_ stays below total_ and IsAllCompleted
  // cannot turn true around a steal.
  total_.fetch_add(1);
  Debugf("[DEBUG][Scheduler] Worker {} 从 Worker {} 窃取: 分块 {} [{}-{}] → 新分块 {} [{}-{}]", worker,
         victim->WorkerID, victim->ID, victim->Start, split, id, split + 1, victim_end);
  return stolen;
}

ChunkPtr ChunkScheduler::FindHedgeTarget(int worker) {
  std::lock_guard lock(mu_);
  ChunkPtr target;
  int64_t best = 0;
  for (const auto& c : chunks_) {
    if (c->Status != ChunkStatus::kDownloading || c->WorkerID == worker || c->isHedged()) continue;
    const int64_t remaining = c->Remaining();
    if (remaining < kMinHedgeRemainder) continue;
    // A chunk that can still be split is left to StealWork.
    if (c->Splittable && remaining > kMinStealRemainder) continue;
    // The smallest qualifying remainder wins. Among splittable chunks with 40, 100, 300 and 600
    // KiB left, 40 is too small, 600 is left for stealing, and 100 is chosen.
    if (!target || remaining < best) {
      target = c;
      best = remaining;
    }
  }
  // Set under the same lock as the search, so two idle workers cannot pick the same chunk. Status
  // and WorkerID stay with the original holder, which keeps downloading.
  if (target) target->setHedged(true);
  return target;
}

void ChunkScheduler::MarkCompleted(int id) {
  std::lock_guard lock(mu_);
  Chunk* c = findLocked(id);
  // A repeated report for one chunk must not raise completed_ twice, or the counters would no
  // longer match.
  if (!c || c->Status == ChunkStatus::kCompleted) return;
  c->Status = ChunkStatus::kCompleted;
  c->Splittable = false;
  completed_.fetch_add(1);
}

void ChunkScheduler::MarkFailed(int id) {
  std::lock_guard lock(mu_);
  Chunk* c = findLocked(id);
  if (!c) return;
  if (c->Status == ChunkStatus::kCompleted) completed_.fetch_sub(1);
  c->Status = ChunkStatus::kPending;
  c->Splittable = false;
}

// Test-and-set: true goes only to the caller that raised the flag, false to one that finds it
// raised or passes an unknown id.
bool ChunkScheduler::MarkHedged(int id) {
  std::lock_guard lock(mu_);
  Chunk* c = findLocked(id);
  if (!c || c->isHedged()) return false;
  c->setHedged(true);
  return true;
}

void ChunkScheduler::ClearHedged(int id) {
  std::lock_guard lock(mu_);
  if (Chunk* c = findLocked(id)) c->setHedged(false);
}

void ChunkScheduler::UpdateResolvedIP(int id, const std::string& ip) {
  std::lock_guard lock(mu_);
  if (Chunk* c = findLocked(id)) c->SetResolvedIP(ip);
}

bool ChunkScheduler::IsAllCompleted() const { return completed_.load() == total_.load(); }

namespace {
// A cursor past End only proves the bytes were claimed; they are counted after their write
// succeeds. For [100-199], Current 200 with 36 bytes counted is still being written, while 100
// counted is whole. Callers hold mu_, so no steal can lower End between these reads.
bool confirmedWhole(const Chunk& c) {
  return !c.RequiresReset() && c.Current() > c.End() && c.DownloadedBytes() == c.End() - c.Start + 1;
}
}  // namespace

bool ChunkScheduler::AllBytesConfirmed() const {
  std::lock_guard lock(mu_);
  return std::all_of(chunks_.begin(), chunks_.end(), [](const ChunkPtr& c) { return confirmedWhole(*c); });
}

int ChunkScheduler::CompleteConfirmedChunks() {
  std::lock_guard lock(mu_);
  int count = 0;
  for (const auto& c : chunks_) {
    // Pending chunks qualify too, which keeps finished ranges from being handed out again.
    if (c->Status == ChunkStatus::kCompleted || !confirmedWhole(*c)) continue;
    c->Status = ChunkStatus::kCompleted;
    c->Splittable = false;
    completed_.fetch_add(1);
    ++count;
  }
  return count;
}

ChunkList ChunkScheduler::GetAllChunks() const {
  std::lock_guard lock(mu_);
  ChunkList out;
  out.reserve(chunks_.size());
  for (const auto& c : chunks_) out.push_back(snapshotChunk(*c));
  return out;
}

int ChunkScheduler::ResetRequiredChunks() {
  std::lock_guard lock(mu_);
  int count = 0;
  for (const auto& c : chunks_) {
    if (!c->RequiresReset()) continue;
    if (c->Status == ChunkStatus::kCompleted) completed_.fetch_sub(1);
    c->StoreCurrent(c->Start);
    c->StoreDownloadedBytes(0);
    // Recomputed from the present End, which a steal may have lowered. The chunk's own byte count
    // is zeroed above, but the task-wide Downloaded total is not touched here.
    c->TotalBytes = c->End() - c->Start + 1;
    c->Status = ChunkStatus::kPending;
    c->Splittable = false;
    c->ClearResetRequired();
    ++count;
  }
  return count;
}

ChunkScheduler::Stats ChunkScheduler::GetStats() const {
  std::lock_guard lock(mu_);
  Stats s;
  s.total = static_cast<int>(chunks_.size());
  for (const auto& c : chunks_) {
    switch (c->Status) {
      case ChunkStatus::kCompleted:
        ++s.completed;
        break;
      case ChunkStatus::kDownloading:
        ++s.downloading;
        break;
      case ChunkStatus::kPending:
        ++s.pending;
        break;
      // Counted in total alone, so the three other numbers can add up to less than total.
      case ChunkStatus::kFailed:
        break;
    }
  }
  return s;
}

std::vector<std::string> ChunkScheduler::GetSuccessfulIPs() const {
  std::vector<std::string> ips;
  {
    std::lock_guard lock(mu_);
    std::unordered_set<std::string> seen;
    for (const auto& c : chunks_) {
      if (c->Status != ChunkStatus::kCompleted && c->Status != ChunkStatus::kDownloading) continue;
      std::string ip = c->GetResolvedIP();
      // insert copies ip into the set before the move empties it, so the order of these two steps
      // matters.
      if (!ip.empty() && seen.insert(ip).second) ips.push_back(std::move(ip));
    }
  }
  // Seeded once per thread and never shared, so the shuffle can run after mu_ is released.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::shuffle(ips.begin(), ips.end(), rng);
  return ips;
}

}  // namespace qorv::downloader

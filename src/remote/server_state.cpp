/*
 * Keeps the books on connections, request bodies and the memory they reserve, all under mu. At the
 * connection cap AddSession picks a victim, and past the body limit EnterBody picks the body to
 * cut; both only mark the entry and hand the session back, so the caller has to end it.
 * BodyProgress records the byte counts that both choices compare and reserves budget, which
 * ReleaseBody returns.
 */
#include "remote/server_state.h"

#include <malloc.h>

namespace qorv::remote::detail {

namespace {
// Releasing at least this much hands freed memory back to the system, so
// that a burst of large bodies does not leave the process at its peak
// (the allocator would keep freed blocks of that size for reuse).
constexpr std::uint64_t kTrimAfterBytes = 1 << 20;

// The rank of a phase for eviction: lower goes first; kNever never.
constexpr int kNever = 3;
int evictionRank(ConnectionPhase phase) {
  switch (phase) {
    case ConnectionPhase::kIdle: return 0;
    case ConnectionPhase::kHeader: return 1;
    case ConnectionPhase::kBody: return 2;
    default: return kNever;
  }
}
}  // namespace

// Bytes due since the phase began minus bytes received, so a body ahead of the rate scores below
// zero. At a rate of 1000 per second, 3 seconds with 1000 received gives 2000.
double ServerState::bodyDeficit(const SessionEntry& entry, std::chrono::steady_clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - entry.since).count();
  return seconds * static_cast<double>(HttpLimits::kMinBodyBytesPerSecond) - static_cast<double>(entry.body_received);
}

// Has to run before the phase is overwritten, because it tests the old one. EnterBody already took
// a cut body off unfinished_bodies, so body_cut prevents a second decrement.
void ServerState::leavePhase(SessionEntry& entry) {
  if (entry.phase == ConnectionPhase::kBody && !entry.body_cut) --unfinished_bodies;
  entry.body_cut = false;
  entry.body_received = 0;
}

bool ServerState::AddSession(std::uint64_t* id, const std::weak_ptr<HttpSession>& session,
                             std::shared_ptr<HttpSession>* victim) {
  std::lock_guard lock(mu);
  if (counted_sessions >= limits.max_connections) {
    const auto now = std::chrono::steady_clock::now();
    SessionEntry* first = nullptr;
    // Idle and header connections the longest in their phase first; bodies
    // the furthest behind the minimum rate.
    auto goesBefore = [&](const SessionEntry& a, const SessionEntry& b) {
      if (evictionRank(a.phase) != evictionRank(b.phase)) return evictionRank(a.phase) < evictionRank(b.phase);
      if (a.phase == ConnectionPhase::kBody) return bodyDeficit(a, now) > bodyDeficit(b, now);
      return a.since < b.since;
    };
    for (auto& [other_id, entry] : sessions) {
      if (entry.evicted || evictionRank(entry.phase) == kNever) continue;
      if (!first || goesBefore(entry, *first)) first = &entry;
    }
    if (!first) return false;
    // The entry stays registered until RemoveSession; this flag keeps it from being picked again
    // and from being counted out twice. Its slot is freed even if the weak_ptr has expired and the
    // victim is null.
    first->evicted = true;
    --counted_sessions;
    *victim = first->session.lock();
  }
  *id = next_id++;
  sessions.emplace(*id, SessionEntry{session, ConnectionPhase::kIdle, std::chrono::steady_clock::now(), false});
  ++counted_sessions;
  return true;
}

void ServerState::RemoveSession(std::uint64_t id) {
  std::lock_guard lock(mu);
  auto it = sessions.find(id);
  if (it == sessions.end()) return;
  if (!it->second.evicted) --counted_sessions;
  leavePhase(it->second);
  sessions.erase(it);
  cv.notify_all();
}

void ServerState::SetPhase(std::uint64_t id, ConnectionPhase phase) {
  std::lock_guard lock(mu);
  auto it = sessions.find(id);
  // Setting the current phase again changes nothing, so it does not make a connection look younger
  // to the eviction order.
  if (it == sessions.end() || it->second.phase == phase) return;
  leavePhase(it->second);
  it->second.phase = phase;
  it->second.since = std::chrono::steady_clock::now();
  if (phase == ConnectionPhase::kBody) ++unfinished_bodies;
}

std::shared_ptr<HttpSession> ServerState::EnterBody(std::uint64_t id) {
  std::lock_guard lock(mu);
  auto it = sessions.find(id);
  if (it == sessions.end()) return nullptr;
  const auto now = std::chrono::steady_clock::now();
  if (it->second.phase != ConnectionPhase::kBody) {
    leavePhase(it->second);
    it->second.phase = ConnectionPhase::kBody;
    ++unfinished_bodies;
  }
  // Unlike SetPhase, this restarts the clock even when the entry was already in kBody.
  it->second.since = now;
  it->second.body_received = 0;
  if (unfinished_bodies <= limits.max_unfinished_bodies) return nullptr;
  SessionEntry* slowest = nullptr;
  double worst = 0;
  for (auto& [other_id, entry] : sessions) {
    if (other_id == id || entry.phase != ConnectionPhase::kBody || entry.body_cut) continue;
    const double deficit = bodyDeficit(entry, now);
    if (!slowest || deficit > worst) {
      slowest = &entry;
      worst = deficit;
    }
  }
  if (!slowest) return nullptr;
  slowest->body_cut = true;
  --unfinished_bodies;
  return slowest->session.lock();
}

bool ServerState::BodyProgress(std::uint64_t id, std::uint64_t received, std::uint64_t* reserved) {
  std::lock_guard lock(mu);
  if (auto it = sessions.find(id); it != sessions.end()) it->second.body_received = received;
  // Below the threshold nothing is reserved; once it is reached the whole body counts. If it were
  // 100, then 60 bytes reserve 0, 150 reserve 150, and 200 take 50 more.
  const std::uint64_t held = received >= HttpLimits::kCountedBodyBytes ? received : 0;
  if (held <= *reserved) return true;
  const std::uint64_t more = held - *reserved;
  // Comparing with the room left avoids an overflowing sum, but relies on body_bytes never
  // exceeding max_body_memory.
  if (more > limits.max_body_memory - body_bytes) return false;
  body_bytes += more;
  *reserved = held;
  return true;
}

// The caller must pass no more than it reserved, since the unsigned total would wrap.
void ServerState::ReleaseBody(std::uint64_t bytes) {
  if (bytes == 0) return;
  {
    std::lock_guard lock(mu);
    body_bytes -= bytes;
  }
#if !defined(QORV_ASAN)  // AddressSanitizer's allocator owns the heap
  if (bytes >= kTrimAfterBytes) {
    // Off the I/O thread: trimming walks every arena.
    pool.Submit([] { malloc_trim(0); });
  }
#endif
}

}  // namespace qorv::remote::detail

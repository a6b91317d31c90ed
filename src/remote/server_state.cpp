#include "remote/server_state.h"

#include <malloc.h>

namespace qorv::remote::detail {

namespace {
// Releasing at least this much hands freed memory back to the system, so
// that a burst of large bodies does not leave the process at its peak
// (the allocator would keep freed blocks of that size for reuse).
constexpr std::uint64_t kTrimAfterBytes = 1 << 20;

// The rank of a phase for eviction: lower goes first.
int evictionRank(ConnectionPhase phase) {
  switch (phase) {
    case ConnectionPhase::kIdle: return 0;
    case ConnectionPhase::kHeader: return 1;
    default: return 2;
  }
}
}  // namespace

bool ServerState::AddSession(std::uint64_t* id, const std::weak_ptr<HttpSession>& session,
                             std::shared_ptr<HttpSession>* victim) {
  std::lock_guard lock(mu);
  if (counted_sessions >= limits.max_connections) {
    SessionEntry* oldest = nullptr;
    for (auto& [other_id, entry] : sessions) {
      if (entry.evicted || evictionRank(entry.phase) > 1) continue;
      if (!oldest || evictionRank(entry.phase) < evictionRank(oldest->phase) ||
          (entry.phase == oldest->phase && entry.since < oldest->since)) {
        oldest = &entry;
      }
    }
    if (!oldest) return false;
    oldest->evicted = true;
    --counted_sessions;
    *victim = oldest->session.lock();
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
  sessions.erase(it);
  cv.notify_all();
}

void ServerState::SetPhase(std::uint64_t id, ConnectionPhase phase) {
  std::lock_guard lock(mu);
  auto it = sessions.find(id);
  if (it == sessions.end() || it->second.phase == phase) return;
  it->second.phase = phase;
  it->second.since = std::chrono::steady_clock::now();
}

bool ServerState::ReserveBody(std::uint64_t bytes) {
  std::lock_guard lock(mu);
  if (bytes > limits.max_body_memory - body_bytes) return false;
  body_bytes += bytes;
  return true;
}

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

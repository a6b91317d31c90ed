#pragma once
// State that an HttpServer shares with its connections and handler jobs.
//
// Connections, WebSocket clients and queued handler jobs each hold a
// shared_ptr to it, so it lives as long as the longest of them. Every field
// is either constant after construction, atomic, or guarded by `mu`.
// Completions are posted onto connection strands only through Post, which
// refuses once the server's I/O threads have stopped; a WebSocket client
// that outlives its server then simply reports itself closed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/post.hpp>

#include "base/context.h"
#include "remote/handler_pool.h"
#include "remote/http_limits.h"
#include "remote/http_router.h"

namespace qorv::remote {
class WebSocketConnection;
}

namespace qorv::remote::detail {

class HttpSession;

// Where a connection stands, for the connection cap: idle ones (lingering
// closes included) are closed first, then those still sending a header,
// then those sending a body (the one furthest behind the minimum body rate
// first); busy ones never.
enum class ConnectionPhase { kIdle, kHeader, kBody, kBusy };

struct ServerState {
  ServerState(Router router_in, std::string task_name_in, int max_handler_threads, HttpLimits limits_in)
      : router(std::move(router_in)),
        task_name(std::move(task_name_in)),
        limits(limits_in),
        pool(max_handler_threads),
        root(Context::WithCancel(Context::Background())) {}

  // Set at construction.
  const Router router;
  const std::string task_name;  // names handler panics
  const HttpLimits limits;
  HandlerPool pool;
  const ContextPtr root;  // cancelled by Close; parent of every request context

  // Set by Stop and Close: connections close as soon as they are idle.
  std::atomic<bool> stopping{false};
  // The listener accepts (HttpServer::IsRunning).
  std::atomic<bool> running{false};

  // Posts fn onto an executor of the server's io_context; false once the
  // I/O threads have stopped.
  template <class Executor, class Fn>
  bool Post(const Executor& executor, Fn&& fn) {
    std::lock_guard lock(post_mu_);
    if (!io_alive_) return false;
    boost::asio::post(executor, std::forward<Fn>(fn));
    return true;
  }
  void MarkIoStopped() {
    std::lock_guard lock(post_mu_);
    io_alive_ = false;
  }

  // Registers a new connection. When that passes max_connections, the
  // connection to close in its place is returned in `victim` (already
  // counted out); false when every other connection is busy, and the new
  // one must close at once (it is not registered).
  bool AddSession(std::uint64_t* id, const std::weak_ptr<HttpSession>& session,
                  std::shared_ptr<HttpSession>* victim);
  void RemoveSession(std::uint64_t id);
  void SetPhase(std::uint64_t id, ConnectionPhase phase);
  // The connection begins reading a request body. Past
  // limits.max_unfinished_bodies the body furthest behind the minimum rate
  // (never this one) is returned, to be ended by Evict; else null.
  std::shared_ptr<HttpSession> EnterBody(std::uint64_t id);
  // The body of connection `id` has brought `received` bytes: records its
  // progress and takes from the budget what it holds beyond `*reserved`
  // (updated). False, with nothing taken, when that does not fit.
  bool BodyProgress(std::uint64_t id, std::uint64_t received, std::uint64_t* reserved);

  // Gives reserved bytes back; a large body's memory is handed back to the
  // system once it is released.
  void ReleaseBody(std::uint64_t bytes);

  struct SessionEntry {
    std::weak_ptr<HttpSession> session;
    ConnectionPhase phase = ConnectionPhase::kIdle;
    std::chrono::steady_clock::time_point since;
    bool evicted = false;
    std::uint64_t body_received = 0;  // while in kBody
    bool body_cut = false;            // chosen by EnterBody; no longer counted
  };

  // Connection registry and the count of HTTP requests in progress.
  std::mutex mu;
  std::condition_variable cv;  // notified when `active` or a registry shrinks
  int active = 0;                                                 // guarded by mu
  std::uint64_t next_id = 1;                                      // guarded by mu
  std::unordered_map<std::uint64_t, SessionEntry> sessions;       // guarded by mu
  int counted_sessions = 0;  // guarded by mu; registered and not evicted
  int unfinished_bodies = 0;  // guarded by mu; in kBody and not cut
  std::uint64_t body_bytes = 0;  // guarded by mu; reserved from the body budget
  // Every WebSocket connection object that still exists, ended or not.
  std::unordered_map<std::uint64_t, std::weak_ptr<WebSocketConnection>> websockets;  // guarded by mu
  int live_websockets = 0;  // guarded by mu; connections not yet ended

 private:
  std::mutex post_mu_;
  // How far the body of `entry` is behind the minimum rate at `now`; the
  // larger, the sooner it goes. Caller holds mu.
  static double bodyDeficit(const SessionEntry& entry, std::chrono::steady_clock::time_point now);
  void leavePhase(SessionEntry& entry);  // caller holds mu

  bool io_alive_ = true;  // guarded by post_mu_
};

}  // namespace qorv::remote::detail

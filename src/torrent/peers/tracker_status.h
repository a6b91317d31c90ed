#pragma once
// Live tracker rows of running tasks, for the task details view.
//
// TrackerStatusStore: one per running task, made when the task is added to
// the engine with its tracker rows ("pending"); the task's announcer writes
// the states of its own HTTP, HTTPS and UDP trackers, the engine's tracker
// events (through the registry) those of the trackers the engine announces
// itself. Rows are keyed by the trimmed URL and never added after
// creation: a write for another URL is ignored.
//
// TrackerStatusRegistry: one per download engine; routes the engine's
// tracker events, which name an info hash, to the stores registered under
// it. Its lock is never held while a store's is taken.
//
// Both are thread-safe (the announcer loop, the engine's threads and the
// details query at once); Snapshot returns copies.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "torrent/core/core.h"

namespace qorv::torrent {

class TrackerStatusStore {
 public:
  explicit TrackerStatusStore(const std::vector<TrackerDetail>& rows);

  void Set(std::string_view url, std::string_view status);
  void MarkAnnouncing(std::string_view url);
  void MarkManagedSuccess(std::string_view url, WallTime last_response_at, WallTime next_announce_at,
                          std::optional<int64_t> seeders, std::optional<int64_t> leechers, int peers);
  // `message`: the failure's text, shown with the row until the next success.
  void MarkManagedError(std::string_view url, WallTime next_announce_at, std::string_view message = {});
  // The engine's own announce: status and, on "success", the response time.
  void MarkUpstreamResult(std::string_view url, std::string_view status, WallTime at);

  // Copies of `rows` with the stored state of every row the store holds;
  // other rows unchanged.
  std::vector<TrackerDetail> Snapshot(const std::vector<TrackerDetail>& rows) const;

 private:
  struct State {
    std::string status;
    std::optional<int64_t> seeders;
    std::optional<int64_t> leechers;
    std::optional<int> peers_returned;
    std::optional<WallTime> last_response_at;
    std::optional<WallTime> next_announce_at;
    std::string message;
  };
  template <class Fn>
  void update(std::string_view url, Fn&& fn);

  mutable std::shared_mutex mu_;
  std::map<std::string, State, std::less<>> states_;  // guarded by mu_
};

// A tracker event of the engine (its own announces).
struct TrackerStatusEvent {
  std::string name;  // "tracker_announce_successful" or "tracker_announce_error"; others are ignored
  std::string info_hash;
  std::string tracker_url;
};

class TrackerStatusRegistry {
 public:
  explicit TrackerStatusRegistry(std::shared_ptr<Clock> clock = nullptr);

  // Registers `store` under the trimmed, lower-cased info hash (the task's
  // 20-byte announce hash in hex). The returned function unregisters it,
  // once however often it is called, and may outlive the registry; a null
  // store or an empty key gives a function that does nothing.
  std::function<void()> Register(std::string_view info_hash, std::shared_ptr<TrackerStatusStore> store);

  // Routes one engine event to the stores of its info hash.
  void Observe(const TrackerStatusEvent& event);

 private:
  // Shared with the unregister functions.
  struct Stores {
    std::shared_mutex mu;
    std::map<std::string, std::set<std::shared_ptr<TrackerStatusStore>>> by_info_hash;  // guarded by mu
  };
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Stores> stores_ = std::make_shared<Stores>();
};

}  // namespace qorv::torrent

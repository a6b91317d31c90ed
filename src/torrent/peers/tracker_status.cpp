/*
 * Keeps the latest announce state of a task's trackers and lays it over the rows a caller shows. A
 * store is filled once from its rows; the writers then go through update, which changes an entry
 * under the exclusive lock, and Snapshot reads under the shared one. The registry maps an info
 * hash to stores, so Observe can turn an engine event into MarkUpstreamResult on the stores
 * registered at that moment.
 */
#include "torrent/peers/tracker_status.h"

#include <atomic>

#include "base/quote.h"

namespace qorv::torrent {

namespace {

constexpr std::string_view kEventSuccess = "tracker_announce_successful";
constexpr std::string_view kEventError = "tracker_announce_error";

// Turns the default-constructed time, used by callers for "no time", into an empty optional, so a
// row doesn't show it as a real moment.
std::optional<WallTime> nonZero(WallTime t) {
  if (t == WallTime{}) return std::nullopt;
  return t;
}

}  // namespace

TrackerStatusStore::TrackerStatusStore(const std::vector<TrackerDetail>& rows) {
  for (const auto& row : rows) {
    std::string url(TrimSpace(row.URL));
    if (url.empty()) continue;
    State s;
    // A row without a status starts as pending. The row's Message is not taken over: the stored
    // message starts empty and Snapshot later writes it over the row's.
    s.status = row.Status.empty() ? std::string(kTrackerPending) : row.Status;
    s.seeders = row.Seeders;
    s.leechers = row.Leechers;
    s.peers_returned = row.PeersReturned;
    s.last_response_at = row.LastResponseAt;
    s.next_announce_at = row.NextAnnounceAt;
    states_[url] = std::move(s);  // a later row with the same URL wins
  }
}

// Runs fn on the entry with mu_ held exclusively, so a change of several fields is seen whole by
// Snapshot. fn must not call back into the store, as the lock is not recursive.
template <class Fn>
void TrackerStatusStore::update(std::string_view url, Fn&& fn) {
  std::string_view key = TrimSpace(url);
  if (key.empty()) return;
  std::unique_lock lock(mu_);
  auto it = states_.find(key);
  if (it == states_.end()) return;
  fn(it->second);
}

void TrackerStatusStore::Set(std::string_view url, std::string_view status) {
  update(url, [&](State& s) { s.status = std::string(status); });
}

// Counts, last response and message stay from the previous announce; just the next time goes,
// since that announce is now under way.
void TrackerStatusStore::MarkAnnouncing(std::string_view url) {
  update(url, [](State& s) {
    s.status = std::string(kTrackerAnnouncing);
    s.next_announce_at.reset();
  });
}

void TrackerStatusStore::MarkManagedSuccess(std::string_view url, WallTime last_response_at,
                                            WallTime next_announce_at, std::optional<int64_t> seeders,
                                            std::optional<int64_t> leechers, int peers) {
  update(url, [&](State& s) {
    s.status = std::string(kTrackerSuccess);
    // Absent counts overwrite older ones, so a row doesn't mix numbers from two responses.
    s.seeders = seeders;
    s.leechers = leechers;
    s.peers_returned = peers;
    s.last_response_at = nonZero(last_response_at);
    s.next_announce_at = nonZero(next_announce_at);
    s.message.clear();
  });
}

// Leaves counts and last response as the last success set them.
void TrackerStatusStore::MarkManagedError(std::string_view url, WallTime next_announce_at, std::string_view message) {
  update(url, [&](State& s) {
    s.status = std::string(kTrackerError);
    s.next_announce_at = nonZero(next_announce_at);
    s.message = std::string(message);
  });
}

void TrackerStatusStore::MarkUpstreamResult(std::string_view url, std::string_view status, WallTime at) {
  update(url, [&](State& s) {
    s.status = std::string(status);
    // An engine result comes with no next announce time, so an older one is dropped whatever the
    // status.
    s.next_announce_at.reset();
    // With another status the earlier response time and message stay.
    if (status == kTrackerSuccess) {
      s.last_response_at = nonZero(at);
      s.message.clear();
    }
  });
}

std::vector<TrackerDetail> TrackerStatusStore::Snapshot(const std::vector<TrackerDetail>& rows) const {
  std::vector<TrackerDetail> out = rows;
  std::shared_lock lock(mu_);
  for (auto& row : out) {
    auto it = states_.find(TrimSpace(row.URL));
    if (it == states_.end()) continue;
    const State& s = it->second;
    row.Status = s.status;
    row.Seeders = s.seeders;
    row.Leechers = s.leechers;
    row.PeersReturned = s.peers_returned;
    row.LastResponseAt = s.last_response_at;
    row.NextAnnounceAt = s.next_announce_at;
    row.Message = s.message;
  }
  return out;
}

TrackerStatusRegistry::TrackerStatusRegistry(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : RealClock()) {}

std::function<void()> TrackerStatusRegistry::Register(std::string_view info_hash,
                                                      std::shared_ptr<TrackerStatusStore> store) {
  std::string key = ToLowerASCII(TrimSpace(info_hash));
  if (!store || key.empty()) return [] {};
  {
    std::unique_lock lock(stores_->mu);
    stores_->by_info_hash[key].insert(store);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The weak pointer lets the returned function find the table gone and do nothing. The function
  // does hold the store itself strongly, so the store lives at least as long as the function.
  std::weak_ptr<Stores> weak = stores_;
  return [weak, key, store, done] {
    if (done->exchange(true)) return;
    auto stores = weak.lock();
    if (!stores) return;
    std::unique_lock lock(stores->mu);
    auto it = stores->by_info_hash.find(key);
    if (it == stores->by_info_hash.end()) return;
    it->second.erase(store);
    // Dropping the empty set keeps hashes of finished tasks from piling up in the map.
    if (it->second.empty()) stores->by_info_hash.erase(it);
  };
}

void TrackerStatusRegistry::Observe(const TrackerStatusEvent& event) {
  if (event.name != kEventSuccess && event.name != kEventError) return;
  std::string key = ToLowerASCII(TrimSpace(event.info_hash));
  if (key.empty()) return;
  std::vector<std::shared_ptr<TrackerStatusStore>> stores;
  {
    std::shared_lock lock(stores_->mu);
    auto it = stores_->by_info_hash.find(key);
    if (it == stores_->by_info_hash.end()) return;
    // The copied shared pointers keep the stores alive if they are unregistered before the loop
    // below reaches them.
    stores.assign(it->second.begin(), it->second.end());
  }
  std::string_view status = event.name == kEventError ? kTrackerError : kTrackerSuccess;
  WallTime at = clock_->Now();
  for (const auto& s : stores) s->MarkUpstreamResult(event.tracker_url, status, at);
}

}  // namespace qorv::torrent

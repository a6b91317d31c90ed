#pragma once
// The magnet inspector's global trackers: while it waits for a torrent's
// info dictionary the inspector tries the configured global trackers in
// addition to the magnet's own. The global list becomes shuffled
// candidates (less the magnet's own trackers, filtered by the protocol
// policy and, in strict SOCKS5 mode, to proxy-safe ones), handed out in
// batches of at most 16 that rotate at a fixed interval. The HTTP, HTTPS
// and UDP trackers of a batch are announced by the inspector itself
// ("started", then "stopped") through the system's tracker clients, so
// their SSRF rules apply to these subscription-supplied URLs too; the rest
// of a batch goes to the engine. Every candidate that answers is recorded
// once, in the order of its first answer (InspectorEvidenceRecord).
//
// Threads: the record is written by batch workers and the engine's alert
// thread and read by the inspector; it has its own lock. A batch runs one
// worker per managed URL; Close cancels and joins them. The helper
// functions are pure.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/panic_safe.h"
#include "base/thread_set.h"
#include "torrent/core/trackers.h"
#include "torrent/peers/announce_limiter.h"
#include "torrent/peers/tracker_announce.h"
#include "torrent/peers/tracker_network_scope.h"
#include "torrent/peers/tracker_status.h"
#include "torrent/peers/tracker_url.h"

namespace qorv::torrent {

inline constexpr int kInspectorMaxBatch = 16;
inline constexpr std::chrono::seconds kInspectorBatchInterval{8};
inline constexpr std::chrono::seconds kInspectorStoppedTimeout{3};
inline constexpr int kInspectorNumWant = 200;

// The responsive global trackers of one inspection.
class InspectorEvidenceRecord {
 public:
  // `limit` <= 0: no limit on the entries kept.
  explicit InspectorEvidenceRecord(int limit) : limit_(limit) {}

  // Starts a new inspection's record: the candidates (trimmed, blanks
  // dropped) and the info-hash texts (trimmed, lower-cased).
  void Reset(const std::vector<std::string>& candidates, const std::vector<std::string>& info_hashes);
  // Counts a "tracker_announce_successful" event for a candidate not yet
  // recorded, while the limit allows; an event naming another torrent's
  // hash is ignored, one without a hash counts.
  void Observe(const TrackerStatusEvent& event);
  std::vector<std::string> Snapshot() const;

 private:
  mutable std::mutex mu_;
  const int limit_;
  std::set<std::string> candidates_;    // guarded by mu_
  std::set<std::string> info_hashes_;   // guarded by mu_
  std::vector<std::string> responsive_;  // guarded by mu_
  std::set<std::string> seen_;          // guarded by mu_
};

using TrackerShuffle = std::function<void(std::vector<std::string>&)>;

// A uniform random permutation.
void ShuffleTrackerURLs(std::vector<std::string>& urls);

// Tier preparation for the inspector: `extra` URLs not already in `tiers`
// (exact text; blanks dropped; each once) become one more tier; then every
// tier is filtered by the protocol policy and, in strict SOCKS5 mode, to
// proxy-safe HTTP(S) trackers; empty tiers are dropped.
TrackerTiers BuildInspectorTrackerTiers(const TrackerTiers& tiers, const std::vector<std::string>& extra,
                                        const TrackerProtocolPolicy* policy, bool strict_proxy);

// The global list prepared like one extra tier, flattened and shuffled.
std::vector<std::string> PrepareInspectorGlobalTrackerCandidates(const std::vector<std::string>& global,
                                                                 const TrackerProtocolPolicy* policy,
                                                                 bool strict_proxy, const TrackerShuffle& shuffle);

// `list` less every URL that equals a non-blank trimmed URL of `tiers`.
std::vector<std::string> ExcludeTrackerTierURLs(const std::vector<std::string>& list, const TrackerTiers& tiers);

// The HTTP, HTTPS and UDP trackers (announced by the inspector) and the
// rest (left to the engine); URLs that do not parse are dropped.
struct InspectorBatchSplit {
  std::vector<std::string> managed;
  std::vector<std::string> engine;
};
InspectorBatchSplit SplitInspectorGlobalTrackerBatch(const std::vector<std::string>& batch);

// The next slice of at most `batch_size` candidates from `cursor`; none
// when the size is 0 or less or the cursor stands at the end.
struct InspectorBatch {
  std::vector<std::string> urls;
  size_t cursor = 0;  // after the batch
};
std::optional<InspectorBatch> NextInspectorTrackerBatch(const std::vector<std::string>& candidates, long cursor,
                                                        int batch_size);

// What a managed batch needs of the torrent.
struct InspectorBatchTarget {
  Hash20 info_hash{};  // v1, or the first 20 bytes of the v2 hash
  Hash20 peer_id{};
  uint16_t port = 0;
  std::function<void(std::vector<TrackerPeer>)> add_peers;  // may be empty
};

// One running batch: a "started" announce per managed URL (through the
// process-wide inspector limiter), the answer recorded and its peers given
// to the torrent, then a "stopped" announce.
class InspectorManagedTrackerBatch {
 public:
  // Null when there is nothing to announce (no URL, or no URL a tracker
  // client accepts). `timeout` <= 0 means 8 s. `limiter` null: the
  // process-wide inspector limiter.
  static std::unique_ptr<InspectorManagedTrackerBatch> Start(
      const ContextPtr& ctx, const std::vector<std::string>& urls, InspectorBatchTarget target, Duration timeout,
      std::shared_ptr<InspectorEvidenceRecord> evidence, const TrackerNetwork& network,
      TrackerAnnounceLimiter* limiter = nullptr);
  // Cancels the batch and waits for every worker.
  ~InspectorManagedTrackerBatch();
  void Close();

 private:
  InspectorManagedTrackerBatch() = default;
  ContextPtr ctx_;
  ThreadSet workers_;
};

}  // namespace qorv::torrent

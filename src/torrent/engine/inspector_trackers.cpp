/*
 * Prepares the global trackers a magnet inspection may use, announces to some of them in batches,
 * and records which ones answered. Candidates are filtered and shuffled, stripped of the magnet's
 * own trackers, cut into batches by a cursor, and split between the managed announcer here and the
 * engine. Managed workers report successful announces to an InspectorEvidenceRecord, which accepts
 * only the candidates given to its last Reset. The record has its own lock, so workers and readers
 * can share it.
 */
#include "torrent/engine/inspector_trackers.h"

#include <algorithm>
#include <cctype>
#include <random>

#include "base/quote.h"
#include "torrent/peers/tracker_announcer.h"
#include "torrent/peers/tracker_client.h"
#include "torrent/peers/tracker_split.h"

namespace qorv::torrent {

namespace {

constexpr std::string_view kAnnounceSuccessful = "tracker_announce_successful";

std::string LowerTrimmed(std::string_view s) {
  std::string out(TrimSpace(s));
  // The cast matters because std::tolower is undefined for negative values, which a plain char
  // above 127 can have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string HexOf(const Hash20& h) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : h) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- evidence

void InspectorEvidenceRecord::Reset(const std::vector<std::string>& candidates,
                                    const std::vector<std::string>& info_hashes) {
  // Everything is replaced under one lock, so an observer never sees new candidates with old
  // answers. URLs keep their case while hashes are lowered, and Observe treats its input in the
  // same way.
  std::lock_guard lock(mu_);
  candidates_.clear();
  for (const auto& c : candidates) {
    std::string t(TrimSpace(c));
    if (!t.empty()) candidates_.insert(std::move(t));
  }
  info_hashes_.clear();
  for (const auto& h : info_hashes) {
    std::string t = LowerTrimmed(h);
    if (!t.empty()) info_hashes_.insert(std::move(t));
  }
  responsive_.clear();
  seen_.clear();
}

void InspectorEvidenceRecord::Observe(const TrackerStatusEvent& event) {
  if (event.name != kAnnounceSuccessful) return;
  std::string url(TrimSpace(event.tracker_url));
  std::lock_guard lock(mu_);
  // The hash is checked only when both sides have one. An event without a hash, or a record
  // without expected hashes, is judged by its URL alone.
  if (std::string hash = LowerTrimmed(event.info_hash); !hash.empty() && !info_hashes_.empty()) {
    if (!info_hashes_.contains(hash)) return;
  }
  if (!candidates_.contains(url) || seen_.contains(url)) return;
  // A limit of 0 or less means no bound. Once the bound is reached later trackers are ignored, so
  // the earliest answers are the ones kept.
  if (limit_ > 0 && static_cast<int>(responsive_.size()) >= limit_) return;
  // Must come before the move below, which empties `url`.
  seen_.insert(url);
  responsive_.push_back(std::move(url));
}

std::vector<std::string> InspectorEvidenceRecord::Snapshot() const {
  std::lock_guard lock(mu_);
  return responsive_;
}

// ---------------------------------------------------------------- candidates

void ShuffleTrackerURLs(std::vector<std::string>& urls) {
  // One generator per thread, seeded on first use, so concurrent shuffles need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::shuffle(urls.begin(), urls.end(), rng);
}

TrackerTiers BuildInspectorTrackerTiers(const TrackerTiers& tiers, const std::vector<std::string>& extra,
                                        const TrackerProtocolPolicy* policy, bool strict_proxy) {
  // The extra URLs form a single tier after the existing ones. Tiers {a}, {b} with extras b, c and
  // an empty string become {a}, {b}, {c} before filtering. Matching is exact, without trimming.
  TrackerTiers out = tiers;
  std::set<std::string> noted;
  for (const auto& tier : tiers) noted.insert(tier.begin(), tier.end());
  std::vector<std::string> added;
  for (const auto& url : extra) {
    if (url.empty() || noted.contains(url)) continue;
    noted.insert(url);
    added.push_back(url);
  }
  if (!added.empty()) out.push_back(std::move(added));
  out = FilterTrackerTiersByProtocol(out, policy);
  // The protocol filter can leave tiers without URLs; they are dropped before the proxy filter
  // runs.
  std::erase_if(out, [](const auto& tier) { return tier.empty(); });
  if (strict_proxy) out = FilterProxySafeTrackerTiers(out);
  return out;
}

std::vector<std::string> PrepareInspectorGlobalTrackerCandidates(const std::vector<std::string>& global,
                                                                 const TrackerProtocolPolicy* policy,
                                                                 bool strict_proxy, const TrackerShuffle& shuffle) {
  if (global.empty()) return {};
  std::vector<std::string> out;
  // With no tiers of its own the call reduces to removing blanks and repeats and applying both
  // filters, so global trackers obey the same rules as the magnet's.
  for (const auto& tier : BuildInspectorTrackerTiers({}, global, policy, strict_proxy)) {
    out.insert(out.end(), tier.begin(), tier.end());
  }
  if (shuffle) shuffle(out);
  return out;
}

std::vector<std::string> ExcludeTrackerTierURLs(const std::vector<std::string>& list, const TrackerTiers& tiers) {
  if (list.empty() || tiers.empty()) return list;
  std::set<std::string> own;
  for (const auto& tier : tiers) {
    for (const auto& url : tier) {
      // Only the tiers' URLs are trimmed; those in `list` are compared as they stand.
      std::string t(TrimSpace(url));
      if (!t.empty()) own.insert(std::move(t));
    }
  }
  std::vector<std::string> out;
  for (const auto& url : list) {
    if (!own.contains(url)) out.push_back(url);
  }
  return out;
}

InspectorBatchSplit SplitInspectorGlobalTrackerBatch(const std::vector<std::string>& batch) {
  ManagedTrackerSplit split = SplitManagedTrackerTiers(TrackerTiers{batch});
  InspectorBatchSplit out;
  out.managed = std::move(split.managed);
  for (auto& tier : split.remaining) {
    for (auto& url : tier) out.engine.push_back(std::move(url));
  }
  return out;
}

std::optional<InspectorBatch> NextInspectorTrackerBatch(const std::vector<std::string>& candidates, long cursor,
                                                        int batch_size) {
  size_t from = cursor < 0 ? 0 : static_cast<size_t>(cursor);
  // The size is tested before it is cast, since a negative one would become huge. For five
  // candidates and a size of 2, cursor 0 gives items 0 and 1 and next cursor 2, cursor 4 gives the
  // last item and 5, and cursor 5 ends the sequence.
  if (batch_size <= 0 || from >= candidates.size()) return std::nullopt;
  size_t to = std::min(candidates.size(), from + static_cast<size_t>(batch_size));
  return InspectorBatch{std::vector<std::string>(candidates.begin() + static_cast<long>(from),
                                                 candidates.begin() + static_cast<long>(to)),
                        to};
}

// ---------------------------------------------------------------- batches

std::unique_ptr<InspectorManagedTrackerBatch> InspectorManagedTrackerBatch::Start(
    const ContextPtr& ctx, const std::vector<std::string>& urls, InspectorBatchTarget target, Duration timeout,
    std::shared_ptr<InspectorEvidenceRecord> evidence, const TrackerNetwork& network, TrackerAnnounceLimiter* limiter) {
  // Null means there is nothing to announce, here or when no URL yields a client, so callers must
  // test the result.
  if (urls.empty()) return nullptr;
  if (timeout <= Duration::zero()) timeout = kInspectorBatchInterval;
  // The workers keep this plain pointer, so a limiter passed in must outlive the batch.
  if (!limiter) limiter = &InspectorTrackerAnnounceLimiter();

  std::vector<std::pair<std::string, std::shared_ptr<TrackerClient>>> clients;
  for (const auto& url : urls) {
    auto client = NewTrackerClient(url, network);
    if (!client) continue;  // refused URLs are skipped without a word
    clients.emplace_back(url, std::shared_ptr<TrackerClient>(std::move(*client)));
  }
  if (clients.empty()) return nullptr;

  std::unique_ptr<InspectorManagedTrackerBatch> batch(new InspectorManagedTrackerBatch());
  // Derived from the caller's context, so the workers stop when either that ends or the batch is
  // closed.
  batch->ctx_ = Context::WithCancel(ctx ? ctx : Context::Background());
  AnnounceRequest started;
  started.info_hash = target.info_hash;
  started.peer_id = target.peer_id;
  started.left = -1;
  started.event = AnnounceEvent::kStarted;
  started.key = NewTrackerAnnounceKey();
  started.numwant = kInspectorNumWant;
  started.port = target.port;
  // Copied after the fields are set, so both announces carry the same key, peer id and port.
  AnnounceRequest stopped = started;
  stopped.event = AnnounceEvent::kStopped;
  stopped.numwant = 0;
  const std::string hash_text = HexOf(target.info_hash);
  // The workers share one callback object, so it must accept calls from several of them.
  auto add_peers = std::make_shared<std::function<void(std::vector<TrackerPeer>)>>(std::move(target.add_peers));

  for (auto& [url, client] : clients) {
    batch->workers_.Go("inspector tracker announce", [bctx = batch->ctx_, url, client, started, stopped, timeout,
                                                       evidence, hash_text, add_peers, limiter] {
      // A worker whose batch ends while it waits stops without announcing.
      if (!limiter->Acquire(bctx, url)) {
        (void)client->Close();
        return;
      }
      // The context may have ended while the slot was being acquired. The announce is then
      // skipped, but control still reaches Release, which has to match each successful Acquire.
      if (!bctx->Done()) {
        auto actx = Context::WithTimeout(bctx, timeout);
        auto reply = client->Announce(actx, started);
        if (reply) {
          // Recorded before the peers are looked at, so a tracker that answers with no peers still
          // counts as responsive.
          if (evidence) evidence->Observe({std::string(kAnnounceSuccessful), hash_text, url});
          if (!reply->peers.empty() && *add_peers) (*add_peers)(reply->peers);
          // Sent only after a successful start and with its own shorter-lived context; its result
          // does not matter.
          auto sctx = Context::WithTimeout(bctx, kInspectorStoppedTimeout);
          (void)client->Announce(sctx, stopped);
        }
      }
      limiter->Release(url);
      (void)client->Close();
    });
  }
  return batch;
}

InspectorManagedTrackerBatch::~InspectorManagedTrackerBatch() { Close(); }

void InspectorManagedTrackerBatch::Close() {
  // Cancelled before joining, otherwise the join could wait for announces to run to their full
  // timeout. The destructor calls this again after an explicit Close.
  if (ctx_) ctx_->Cancel();
  workers_.JoinAll();
}

}  // namespace qorv::torrent

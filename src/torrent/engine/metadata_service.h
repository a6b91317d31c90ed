#pragma once
// MetadataService: turns .torrent files and magnet links into metadata
// previews kept under short-lived tokens until a task is created from one.
//
// A .torrent is parsed on the caller's thread. A magnet link is inspected
// in the background: an InspectorClient from one of the two factories
// (isolated, or allowed to use public discovery) fetches the metainfo, the
// result is checked against the magnet's hashes and stored as a preview.
// The service keeps inspections bounded and discreet: at most
// MaxInspections at once (an inspection counts until its client has been
// closed), each ended after InspectionTTL, no second inspection of a hash
// being inspected, none of a hash a stored task already has (through the
// DuplicateLookup), and none that would announce the hash to public
// discovery unless the caller allowed it or the magnet names its own
// trackers, peers or metadata sources. At most MaxPreviews previews are
// kept; a new one evicts the one expiring first. Every preview and source
// handed out is a copy.
//
// Ownership: the service owns its inspection runners and the clients they
// create; Close (also run by the destructor) cancels and awaits them all.
// Threads: every public method may be called from any thread. Locks:
// lifecycle_mu_ (start, reconfigure, close) before mu_ (all state); the
// commit function of ReconfigureInspectors runs under lifecycle_mu_, so it
// may take the manager's configuration lock but never call back into
// StartMagnetInspection*, ReconfigureInspectors or Close. No service lock
// is held while a factory, the lookup, the token generator or a client
// runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/panic_safe.h"
#include "base/thread_set.h"
#include "base/json.h"
#include "torrent/core/magnet.h"
#include "torrent/core/metainfo.h"
#include "torrent/core/metainfo_limits.h"
#include "torrent/engine/inspector_client.h"

namespace qorv::torrent {

// What callers see of a stored preview.
struct MetadataPreview {
  std::string Token;
  WallTime ExpiresAt{};
  Metadata Meta;
};

// {"token", "expires_at" (RFC 3339), "metadata"}.
Json ToJson(const MetadataPreview& p);

struct MagnetInspectionRequest {
  std::string MagnetURI;
  bool AllowPublicDiscovery = false;
};

// (v1 hash or "", v2 hash or "", lower-case hex) -> id of a stored task with
// either hash, "" for none; an error when the store cannot be read.
using DuplicateLookup = std::function<Result<std::string>(const std::string& v1, const std::string& v2)>;
// The random part of inspection ids and preview tokens.
using PreviewTokenGenerator = std::function<Result<std::string>()>;

inline constexpr std::chrono::seconds kDefaultInspectionTTL{90};
inline constexpr std::chrono::minutes kDefaultPreviewTTL{15};
inline constexpr int kDefaultMaxInspections = 4;
inline constexpr int kDefaultMaxPreviews = 64;

// Zero, negative or missing members take the defaults above (limits: the
// normalised defaults; clock: the real clock; tokens: RandomPreviewToken).
// A missing factory builds a LibtorrentInspectorClient with only the limits
// set (and, for the isolated one, DHT and PEX off).
struct MetadataServiceOptions {
  MetadataLimits Limits;
  Duration InspectionTTL{0};
  Duration PreviewTTL{0};
  int MaxInspections = 0;
  int MaxPreviews = 0;
  InspectorFactory Factory;        // isolated inspections
  InspectorFactory PublicFactory;  // inspections allowed to use public discovery
  DuplicateLookup Lookup;          // none: no stored-task check
  std::shared_ptr<qorv::Clock> Now;  // the clock
  PreviewTokenGenerator TokenGenerator;
};

// 18 bytes of the cryptographic random source in URL-safe base64 without
// padding (24 characters).
Result<std::string> RandomPreviewToken();

class MetadataService {
 public:
  // `ctx` null: a background root. Starts nothing.
  MetadataService(const ContextPtr& ctx, MetadataServiceOptions options);
  ~MetadataService();
  MetadataService(const MetadataService&) = delete;
  MetadataService& operator=(const MetadataService&) = delete;

  Result<MetadataPreview> InspectTorrentFile(const std::string& path);
  Result<MetadataPreview> InspectTorrentBytes(std::string_view bytes);

  // Starts a magnet inspection in the background; gives its id at once.
  Result<std::string> StartMagnetInspectionWithOptions(const MagnetInspectionRequest& request);
  Result<std::string> StartMagnetInspection(const std::string& magnet_uri);
  // Waits for the inspection's result (a null context never ends). The
  // record stays: later waits give the same outcome.
  Result<MetadataPreview> WaitInspection(const ContextPtr& ctx, const std::string& id);
  // Cancels, waits until the client has been released, forgets the record;
  // gives the release failure. A stored preview stays.
  Status CancelInspection(const std::string& id);
  // Start then wait; an ended context also cancels the inspection.
  Result<MetadataPreview> InspectMagnetWithOptions(const ContextPtr& ctx, const MagnetInspectionRequest& request);
  Result<MetadataPreview> InspectMagnet(const ContextPtr& ctx, const std::string& magnet_uri);

  Result<MetadataPreview> GetPreview(const std::string& token);
  Result<PreviewSource> ResolvePreview(const std::string& token);
  void RemovePreview(const std::string& token);
  void PruneExpired();
  int ActiveInspectionCount() const;
  int PreviewCount() const;

  // Stops every running inspection, waits for their clients' release, then
  // runs `commit` (while no inspector built from the old settings exists).
  Status ReconfigureInspectors(const ContextPtr& ctx, const std::function<Status()>& commit);
  // Once; later calls give the first call's result.
  Status Close();

 private:
  class Signal;
  struct InspectionState;
  struct PreviewEntry {
    MetadataPreview preview;
    PreviewSource source;
  };

  Result<MetadataPreview> storePreview(const PreviewSource& source);
  Status checkPersistedDuplicate(const std::string& v1, const std::string& v2);
  Result<std::string> nextUniqueToken(const std::string& prefix);
  void freeTokenLocked(const std::string& token);
  void pruneExpiredLocked(WallTime t);
  void evictOldestPreviewLocked();
  void runInspection(const ContextPtr& ctx, const std::shared_ptr<InspectionState>& st, const MagnetDescriptor& magnet,
                     bool allow_public);
  Result<InspectorClientPtr> newInspector(const ContextPtr& ctx, bool allow_public);
  Result<PreviewSource> previewSourceFromMagnet(const std::string& bytes, const MagnetDescriptor& magnet);
  Error normalizeInspectionError(const ContextPtr& ctx, const Error& err, bool allow_public);
  void finishInspection(const std::shared_ptr<InspectionState>& st, Result<MetadataPreview> result);
  void finishInspectionRelease(const std::shared_ptr<InspectionState>& st, Error release_err);
  Result<MetadataPreview> previewFor(const std::string& token, std::string_view operation, PreviewSource* source);

  // ---- Set at construction. ----
  ContextPtr ctx_;
  const MetadataLimits limits_;
  const Duration inspection_ttl_;
  const Duration preview_ttl_;
  const int max_inspections_;
  const int max_previews_;
  const InspectorFactory factory_;
  const InspectorFactory public_factory_;
  const DuplicateLookup lookup_;
  const std::shared_ptr<qorv::Clock> clock_;
  const PreviewTokenGenerator token_generator_;

  std::mutex lifecycle_mu_;
  bool close_done_ = false;  // guarded by lifecycle_mu_
  Error close_err_;          // guarded by lifecycle_mu_

  mutable std::mutex mu_;
  bool closed_ = false;
  int active_count_ = 0;
  std::map<std::string, std::shared_ptr<InspectionState>> operations_;
  std::map<std::string, std::string> active_by_hash_;
  std::map<std::string, PreviewEntry> previews_;
  std::set<std::string> issued_tokens_;

  ThreadSet wg_;  // the inspection runners
};

}  // namespace qorv::torrent

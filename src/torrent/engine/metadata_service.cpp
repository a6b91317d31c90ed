/*
 * Turns .torrent data and magnets into previews that are kept for a limited time under random
 * tokens. Torrent files are parsed and stored directly; a magnet gets an inspection thread that
 * builds a client, fetches the metainfo, checks it against the magnet and stores it the same way.
 * mu_ guards the maps, counters and inspection results and is not held while waiting, fetching or
 * joining. lifecycle_mu_ is taken before mu_ and keeps starting, reconfiguring and closing apart.
 * An inspection ends in two steps: its result is published first, then its client is released.
 */
#include "torrent/engine/metadata_service.h"

#include <algorithm>
#include <cctype>

#include <openssl/rand.h>

#include "base/quote.h"
#include "base/time_format.h"
#include "torrent/core/error.h"
#include "torrent/engine/libtorrent_inspector_client.h"

namespace qorv::torrent {

namespace {

constexpr int kTokenAttempts = 8;
// Being a multiple of 3, 18 bytes encode to exactly 24 characters with no partial group at the
// end.
constexpr size_t kTokenRandomBytes = 18;

constexpr std::string_view kServiceClosedText = "metadata service 已关闭";

// Brings hashes to one spelling, so the same hash in upper and lower case gives the same key and
// compares equal.
std::string lowerTrimmedHash(std::string_view s) {
  std::string out(TrimSpace(s));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "v1:<hash>" and "v2:<hash>" for the hashes present, v1 first.
std::vector<std::string> InfoHashKeys(std::string_view v1, std::string_view v2) {
  std::vector<std::string> keys;
  if (auto h = lowerTrimmedHash(v1); !h.empty()) keys.push_back("v1:" + h);
  if (auto h = lowerTrimmedHash(v2); !h.empty()) keys.push_back("v2:" + h);
  return keys;
}

// Each 3 bytes become 4 characters; a rest of 1 or 2 bytes becomes 2 or 3 characters without "=".
// The reserve matches that: n = 1 gives 6 / 3 = 2, n = 2 gives 10 / 3 = 3 and n = 18 gives 74 / 3
// = 24.
std::string Base64URLNoPad(const unsigned char* data, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

bool SameHash(std::string_view a, std::string_view b) { return lowerTrimmedHash(a) == lowerTrimmedHash(b); }

// Each hash the magnet carries equals the metadata's hash of that version.
bool MetainfoMatchesMagnet(const Metadata& meta, const MagnetDescriptor& magnet) {
  // A version the magnet does not name is not checked, so a v1-only magnet accepts hybrid
  // metadata. A version it does name must be there: an empty hash in the metadata counts as a
  // mismatch.
  if (!magnet.InfoHashV1.empty() && !SameHash(magnet.InfoHashV1, meta.InfoHashV1)) return false;
  if (!magnet.InfoHashV2.empty() && !SameHash(magnet.InfoHashV2, meta.InfoHashV2)) return false;
  return true;
}

// The inspector of a service built without a factory: one with nothing but
// the service's limits, isolated (no DHT, no PEX) unless public.
InspectorFactory DefaultInspectorFactory(bool is_public, MetadataLimits limits) {
  return [is_public, limits]() -> Result<InspectorClientPtr> {
    LibtorrentInspectorConfig cfg;
    cfg.Limits = limits;
    cfg.Public = is_public;
    cfg.NoDHT = !is_public;
    cfg.DisablePEX = !is_public;
    return NewLibtorrentInspectorClient(std::move(cfg));
  };
}

}  // namespace

// A one-shot signal that any number of threads may await, with or without
// a context.
class MetadataService::Signal {
 public:
  // The flag changes under mu_, so a waiter cannot test it, find it false and then miss the
  // notification before it sleeps.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // True once closed; false when `ctx` ended first (null: waits forever).
  bool Wait(const ContextPtr& ctx) {
    Context::Registration reg;
    if (ctx) {
      // The callback takes mu_ for the same reason: without it, a cancellation between the
      // predicate and the sleep would be lost. It is registered before Wait locks mu_ itself.
      reg = ctx->OnCancel([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
    }
    bool closed = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || (ctx && ctx->Done()); });
      // The flag alone decides the answer, so a signal that is closed by the time the waiter wakes
      // counts as closed even if the context has ended too.
      closed = closed_;
    }
    reg.reset();  // outside mu_: dropping waits for a running callback
    return closed;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// Shared by the inspection thread, its waiters and operations_, so it survives removal from the
// map while someone still uses it. `done` says that the result is settled, `released` that the
// client is gone as well. WaitInspection waits for the first; CancelInspection and
// ReconfigureInspectors need the second.
struct MetadataService::InspectionState {
  std::string id;
  std::vector<std::string> hash_keys;
  ContextPtr ctx;  // cancelled to stop the inspection
  std::shared_ptr<Signal> done = std::make_shared<Signal>();
  std::shared_ptr<Signal> released = std::make_shared<Signal>();
  // Guarded by the service's mu_.
  std::optional<MetadataPreview> preview;
  Error err;
  // Kept apart from err, so a client that fails to close does not spoil a preview that was already
  // obtained.
  Error release_err;
  bool finished = false;
  WallTime finished_at{};
  bool release_finished = false;
};

Json ToJson(const MetadataPreview& p) {
  Json j = Json::object();
  j["token"] = p.Token;
  j["expires_at"] = FormatRFC3339Nano(p.ExpiresAt);
  j["metadata"] = ToJson(p.Meta);
  return j;
}

Result<std::string> RandomPreviewToken() {
  unsigned char buf[kTokenRandomBytes];
  // A failing random source is an error with no fallback, because whoever holds a token can fetch
  // its preview.
  if (RAND_bytes(buf, sizeof(buf)) != 1) return Fail(Error::New("系统随机源不可用"));
  return Base64URLNoPad(buf, sizeof(buf));
}

// Zero or negative durations and counts, and empty callables, are replaced by defaults here, so
// the rest of the class calls the factories, clock and token generator without testing them. The
// lookup is the exception: it may stay empty, which turns the check for existing tasks off. A null
// parent context becomes the background context.
MetadataService::MetadataService(const ContextPtr& ctx, MetadataServiceOptions o)
    : ctx_(Context::WithCancel(ctx ? ctx : Context::Background())),
      limits_(NormalizeMetadataLimits(o.Limits)),
      inspection_ttl_(o.InspectionTTL > Duration::zero() ? o.InspectionTTL : Duration(kDefaultInspectionTTL)),
      preview_ttl_(o.PreviewTTL > Duration::zero() ? o.PreviewTTL : Duration(kDefaultPreviewTTL)),
      max_inspections_(o.MaxInspections > 0 ? o.MaxInspections : kDefaultMaxInspections),
      max_previews_(o.MaxPreviews > 0 ? o.MaxPreviews : kDefaultMaxPreviews),
      factory_(o.Factory ? std::move(o.Factory) : DefaultInspectorFactory(false, limits_)),
      public_factory_(o.PublicFactory ? std::move(o.PublicFactory) : DefaultInspectorFactory(true, limits_)),
      lookup_(std::move(o.Lookup)),
      clock_(o.Now ? std::move(o.Now) : RealClock()),
      token_generator_(o.TokenGenerator ? std::move(o.TokenGenerator) : PreviewTokenGenerator(RandomPreviewToken)) {}

// The inspection threads hold a plain pointer to this service, so they have to be joined before
// its members go away.
MetadataService::~MetadataService() { (void)Close(); }

// ---------------------------------------------------------------- .torrent

Result<MetadataPreview> MetadataService::InspectTorrentFile(const std::string& path) {
  auto source = ParseTorrentFile(path, limits_);
  if (!source) return Fail(source.error());
  return storePreview(*source);
}

Result<MetadataPreview> MetadataService::InspectTorrentBytes(std::string_view bytes) {
  auto source = ParseTorrentBytes(bytes, limits_);
  if (!source) return Fail(source.error());
  return storePreview(*source);
}

// ---------------------------------------------------------------- previews

Status MetadataService::checkPersistedDuplicate(const std::string& v1, const std::string& v2) {
  // Calls out to the owner's lookup, so callers run it before taking mu_. A lookup that fails
  // refuses the request instead of letting a possible duplicate through; an empty task id means
  // that no task has these hashes.
  if (!lookup_) return Ok();
  auto found = lookup_(v1, v2);
  if (!found) return Fail(NewError(kErrPersistence, "lookup_duplicate_bt_task", "", "", found.error()));
  if (found->empty()) return Ok();
  return Fail(NewError(kErrDuplicateInfoHash, "lookup_duplicate_bt_task", *found, "",
                       Error::New("相同 InfoHash 的 BT 任务已存在"),
                       ErrorDetails{{std::string(kDetailExistingTaskID), *found}}));
}

// Makes a token and reserves it in issued_tokens_ in one step, so two threads cannot be given the
// same one. The caller owns the reservation and must free it when it gives up before storing
// anything under the token. A generator error ends the loop at once; only collisions are tried
// again.
Result<std::string> MetadataService::nextUniqueToken(const std::string& prefix) {
  Error cause = Error::New("无法生成唯一 token");
  for (int i = 0; i < kTokenAttempts; ++i) {
    auto text = token_generator_();
    if (!text) {
      cause = text.error();
      break;
    }
    std::string token = prefix + "_" + *text;
    // Taken per attempt and after the generator has run, so the generator is called without the
    // lock.
    std::lock_guard lock(mu_);
    if (issued_tokens_.insert(token).second) return token;
  }
  return Fail(NewError(kErrInspectionClient, "generate_preview_token", "", "", cause));
}

void MetadataService::freeTokenLocked(const std::string& token) { issued_tokens_.erase(token); }

// Needs mu_ held. Each erased entry also gives its token back, otherwise issued_tokens_ would grow
// for as long as the service runs.
void MetadataService::pruneExpiredLocked(WallTime t) {
  for (auto it = previews_.begin(); it != previews_.end();) {
    // The expiry moment itself counts as expired, the same test as in previewFor.
    if (it->second.preview.ExpiresAt <= t) {
      freeTokenLocked(it->first);
      it = previews_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = operations_.begin(); it != operations_.end();) {
    const auto& st = *it->second;
    // An inspection whose client is still closing stays, however old its result is, because Close
    // and ReconfigureInspectors find the clients they must wait for through this map. With a
    // preview TTL of 10 minutes, one finished at 12:00 goes from 12:10 on, at the next prune.
    if (st.finished && st.release_finished && st.finished_at + preview_ttl_ <= t) {
      freeTokenLocked(it->first);
      it = operations_.erase(it);
    } else {
      ++it;
    }
  }
}

void MetadataService::evictOldestPreviewLocked() {
  if (previews_.empty()) return;
  // All previews get the same TTL, so the earliest expiry belongs to the one stored at the
  // earliest clock time. Reading a preview does not extend it.
  auto oldest = std::min_element(previews_.begin(), previews_.end(), [](const auto& a, const auto& b) {
    return a.second.preview.ExpiresAt < b.second.preview.ExpiresAt;
  });
  freeTokenLocked(oldest->first);
  previews_.erase(oldest);
}

// The slow or foreign calls, lookup and token generation, come first and without mu_. Everything
// from the prune to the insert then happens under one lock, so the limit and closed_ cannot change
// in between.
Result<MetadataPreview> MetadataService::storePreview(const PreviewSource& source) {
  if (auto s = checkPersistedDuplicate(source.Meta.InfoHashV1, source.Meta.InfoHashV2); !s) return Fail(s.error());
  auto token = nextUniqueToken("preview");
  if (!token) return Fail(token.error());
  const WallTime now = clock_->Now();
  MetadataPreview preview{*token, now + std::chrono::duration_cast<WallTime::duration>(preview_ttl_), source.Meta};
  std::lock_guard lock(mu_);
  // Expired previews go first, so a live one is evicted only if the store is still full
  // afterwards.
  pruneExpiredLocked(now);
  // Close sets closed_ under mu_ before it clears the maps, so this test stops a late inspection
  // from adding a preview to a closed service.
  if (closed_) {
    freeTokenLocked(*token);
    return Fail(NewErrorText(kErrMetadataServiceClosed, "store_preview", "", "", std::string(kServiceClosedText)));
  }
  while (!previews_.empty() && static_cast<int>(previews_.size()) >= max_previews_) evictOldestPreviewLocked();
  // The eviction above stops at one below the limit: with max_previews_ = 3 and 3 stored, one goes
  // and this entry is the third again.
  previews_[*token] = PreviewEntry{preview, source};
  return preview;
}

Result<MetadataPreview> MetadataService::previewFor(const std::string& token, std::string_view operation,
                                                    PreviewSource* source) {
  const WallTime now = clock_->Now();
  std::lock_guard lock(mu_);
  auto it = previews_.find(token);
  if (it == previews_.end()) {
    return Fail(NewErrorText(kErrPreviewNotFound, operation, "", "", fmt::format("preview {} 不存在", Quote(token))));
  }
  // An expired preview is removed on sight, so "expired" is reported once and the next request for
  // the same token gets "not found". The same happens without this call when a prune comes first.
  if (it->second.preview.ExpiresAt <= now) {
    freeTokenLocked(it->first);
    previews_.erase(it);
    return Fail(NewErrorText(kErrPreviewExpired, operation, "", "", fmt::format("preview {} 已过期", Quote(token))));
  }
  // Copied while mu_ is held, so the caller's source stays valid when the preview is evicted or
  // removed later.
  if (source) *source = it->second.source;
  return it->second.preview;
}

Result<MetadataPreview> MetadataService::GetPreview(const std::string& token) {
  return previewFor(token, "get_preview", nullptr);
}

Result<PreviewSource> MetadataService::ResolvePreview(const std::string& token) {
  PreviewSource source;
  if (auto p = previewFor(token, "resolve_preview", &source); !p) return Fail(p.error());
  return source;
}

void MetadataService::RemovePreview(const std::string& token) {
  std::lock_guard lock(mu_);
  // The token is freed only if a preview was really there. An inspection id passed by mistake
  // therefore keeps its reservation.
  if (previews_.erase(token) > 0) freeTokenLocked(token);
}

void MetadataService::PruneExpired() {
  const WallTime now = clock_->Now();
  std::lock_guard lock(mu_);
  pruneExpiredLocked(now);
}

int MetadataService::ActiveInspectionCount() const {
  std::lock_guard lock(mu_);
  // Counts inspections whose client is not yet released, which includes those with a result
  // already published.
  return active_count_;
}

int MetadataService::PreviewCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(previews_.size());
}

// ---------------------------------------------------------------- magnets

Result<std::string> MetadataService::StartMagnetInspection(const std::string& magnet_uri) {
  return StartMagnetInspectionWithOptions(MagnetInspectionRequest{magnet_uri, false});
}

Result<std::string> MetadataService::StartMagnetInspectionWithOptions(const MagnetInspectionRequest& request) {
  // Held to the end, so no inspection can start between the moment ReconfigureInspectors collects
  // the running ones and its commit, or while Close is joining threads.
  std::lock_guard lifecycle(lifecycle_mu_);
  auto magnet = ParseMagnet(request.MagnetURI, limits_);
  if (!magnet) return Fail(magnet.error());
  if (auto s = checkPersistedDuplicate(magnet->InfoHashV1, magnet->InfoHashV2); !s) return Fail(s.error());
  // Without a tracker, peer or source in the link, an isolated client has nobody to ask. The
  // request is refused at once, with a retry hint in the details, rather than left to run into the
  // timeout.
  if (!request.AllowPublicDiscovery && !magnet->HasExplicitDiscovery) {
    return Fail(NewError(kErrPublicDiscoveryRequired, "start_magnet_inspection", "", "",
                         Error::New("magnet 未包含 Tracker、x.pe 或 metadata source；默认隔离预检不会广播 InfoHash"),
                         ErrorDetails{{std::string(kDetailRetryOption), std::string(kRetryAllowPublicDiscovery)}}));
  }
  // Reserved before mu_ is taken, as nextUniqueToken locks it itself. Each refusal below has to
  // free the id again.
  auto id = nextUniqueToken("inspection");
  if (!id) return Fail(id.error());

  std::unique_lock lock(mu_);
  pruneExpiredLocked(clock_->Now());
  if (closed_) {
    freeTokenLocked(*id);
    return Fail(NewErrorText(kErrMetadataServiceClosed, "start_magnet_inspection", "", "",
                             std::string(kServiceClosedText)));
  }
  auto keys = InfoHashKeys(magnet->InfoHashV1, magnet->InfoHashV2);
  // A hybrid magnet has two keys, and a match on either is enough: a running "v1:..." inspection
  // blocks a new magnet that carries the same v1 hash plus a v2 hash.
  for (const auto& key : keys) {
    auto it = active_by_hash_.find(key);
    if (it == active_by_hash_.end()) continue;
    freeTokenLocked(*id);
    return Fail(NewError(kErrDuplicateInfoHash, "start_magnet_inspection", "", "",
                         Error::New("相同 InfoHash 的 inspection 正在进行"),
                         ErrorDetails{{std::string(kDetailExistingInspectionID), it->second}}));
  }
  if (active_count_ >= max_inspections_) {
    freeTokenLocked(*id);
    return Fail(NewErrorText(kErrInspectionBusy, "start_magnet_inspection", "", "",
                             fmt::format("同时进行的 magnet inspection 已达到 {}", max_inspections_)));
  }
  auto st = std::make_shared<InspectionState>();
  st->id = *id;
  st->hash_keys = keys;
  // A child of the service's context, so cancelling that one in Close reaches this inspection. The
  // time limit counts from here and includes building the client.
  st->ctx = Context::WithTimeout(ctx_, inspection_ttl_);
  operations_[st->id] = st;
  for (const auto& key : keys) active_by_hash_[key] = st->id;
  ++active_count_;
  // Started with mu_ still held and after all entries are in place: the thread needs mu_ to
  // finish, so it cannot clean up entries that are not written yet. It works on its own copy of
  // the parsed magnet and shares ownership of the state.
  wg_.Go("metadata inspection", [this, st, parsed = *magnet, allow = request.AllowPublicDiscovery] {
    runInspection(st->ctx, st, parsed, allow);
  });
  return *id;
}

Result<InspectorClientPtr> MetadataService::newInspector(const ContextPtr& ctx, bool allow_public) {
  // An inspection cancelled before its thread got going ends here without building a client.
  if (auto e = ctx->Err()) return Fail(e);
  const InspectorFactory& factory = allow_public ? public_factory_ : factory_;
  auto client = factory();
  if (!client) return Fail(NewError(kErrInspectionClient, "create_inspector_client", "", "", client.error()));
  // A factory can report success and still hand over a null pointer, which would be dereferenced
  // at the fetch.
  if (!*client) {
    return Fail(NewErrorText(kErrInspectionClient, "create_inspector_client", "", "", "inspector factory 返回 nil client"));
  }
  return *client;
}

Result<PreviewSource> MetadataService::previewSourceFromMagnet(const std::string& bytes,
                                                               const MagnetDescriptor& magnet) {
  auto source = ParseTorrentBytesFrom(bytes, "magnet", magnet.URI, limits_);
  if (!source) return Fail(source.error());
  // The fetched bytes are parsed under the service's limits and matched against the magnet again
  // here, so the result does not depend on the client having done so.
  if (!MetainfoMatchesMagnet(source->Meta, magnet)) {
    return Fail(NewErrorText(kErrInvalidMetainfo, "inspect_magnet", "", "", "获取的 metainfo 与 magnet InfoHash 不一致"));
  }
  return source;
}

// The state of the context decides, not the error's text: a client stopped by the deadline may
// report almost anything. With the context still live, the error passes unchanged. A timeout
// becomes a metadata timeout and suggests public discovery unless that was already allowed; any
// other end is a cancellation, or "service closed" when closed_ is set.
Error MetadataService::normalizeInspectionError(const ContextPtr& ctx, const Error& err, bool allow_public) {
  Error ctx_err = ctx->Err();
  if (!ctx_err) return err;
  if (ctx_err.Is(ErrDeadlineExceeded)) {
    ErrorDetails details;
    if (!allow_public) details[std::string(kDetailRetryOption)] = std::string(kRetryAllowPublicDiscovery);
    return NewError(kErrMetadataTimeout, "inspect_magnet", "", "", ctx_err, std::move(details));
  }
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
  }
  return NewError(closed ? kErrMetadataServiceClosed : kErrInspectionCancelled, "inspect_magnet", "", "", ctx_err);
}

void MetadataService::finishInspection(const std::shared_ptr<InspectionState>& st, Result<MetadataPreview> result) {
  // Done on success too, since nothing needs this context any longer. Callers must have normalized
  // their error before this point, or an ordinary failure would read as a cancellation.
  st->ctx->Cancel();
  const WallTime now = clock_->Now();
  {
    std::lock_guard lock(mu_);
    for (const auto& key : st->hash_keys) {
      auto it = active_by_hash_.find(key);
      // Erased only while it still names this inspection, so an entry belonging to another one
      // would be left alone.
      if (it != active_by_hash_.end() && it->second == st->id) active_by_hash_.erase(it);
    }
    if (result) {
      st->preview = *result;
    } else {
      st->err = result.error();
    }
    st->finished = true;
    st->finished_at = now;
  }
  // Signalled after the result is written and mu_ is let go, so woken waiters find it complete and
  // do not run straight into a held lock.
  st->done->Close();
}

// The capacity slot is given back here and not in finishInspection. A client that takes long to
// close still counts against max_inspections_, which bounds the clients alive and not just the
// fetches.
void MetadataService::finishInspectionRelease(const std::shared_ptr<InspectionState>& st, Error release_err) {
  {
    std::lock_guard lock(mu_);
    st->release_err = std::move(release_err);
    st->release_finished = true;
    if (active_count_ > 0) --active_count_;
  }
  st->released->Close();
}

// Runs on the inspection's thread. Each path calls finish before release: waiters get the result
// without waiting for the client to shut down, while those that need the client gone wait for the
// second signal. A path without the release would block CancelInspection for good and keep the
// slot occupied.
void MetadataService::runInspection(const ContextPtr& ctx, const std::shared_ptr<InspectionState>& st,
                                    const MagnetDescriptor& magnet, bool allow_public) {
  InspectorClientPtr client;
  bool finished = false;
  auto finish = [&](Result<MetadataPreview> r) {
    finished = true;
    finishInspection(st, std::move(r));
  };
  auto release = [&] {
    Error release_err;
    if (client) {
      Status closed;
      // Caught right here, so a throwing Close becomes a release error and finishInspectionRelease
      // still runs.
      try {
        closed = client->Close();
      } catch (const std::exception& e) {
        closed = Fail(Errorf("inspector Close 异常: {}", e.what()));
      }
      if (!closed) release_err = NewError(kErrInspectionClient, "close_inspector_client", "", "", closed.error());
      // Drops this thread's client before `released` is signalled, so a waiter does not go on
      // while the client is still held here.
      client.reset();
    }
    finishInspectionRelease(st, release_err);
  };

  try {
    auto made = newInspector(ctx, allow_public);
    if (!made) {
      finish(Fail(normalizeInspectionError(ctx, made.error(), allow_public)));
      release();
      return;
    }
    client = *made;
    auto bytes = client->FetchMetainfo(ctx, magnet.URI);
    if (!bytes) {
      finish(Fail(normalizeInspectionError(ctx, bytes.error(), allow_public)));
      release();
      return;
    }
    auto source = previewSourceFromMagnet(*bytes, magnet);
    if (!source) {
      finish(Fail(source.error()));
      release();
      return;
    }
    // Hints are collected only for public inspections of torrents not marked private. They must be
    // read before release, which drops the client, and before storePreview, which copies the
    // source.
    if (allow_public && !source->Meta.Private) {
      if (auto* evidence = dynamic_cast<InspectorTrackerEvidence*>(client.get())) {
        source->TrackerHints = evidence->ResponsiveGlobalTrackers();
      }
    }
    // storePreview asks the duplicate lookup a second time, as a task with the same hash may have
    // been saved while the metadata was being fetched.
    finish(storePreview(*source));
    release();
  } catch (const std::exception& e) {
    // A throwing client must not leave waiters or the capacity hanging.
    if (!finished) {
      // Skipped when the result is already out, so a later exception cannot overwrite what waiters
      // may have read.
      finish(Fail(NewErrorText(kErrInspectionClient, "inspect_magnet", "", "", fmt::format("inspection 异常: {}", e.what()))));
    }
    release();
  }
}

Result<MetadataPreview> MetadataService::WaitInspection(const ContextPtr& ctx, const std::string& id) {
  std::shared_ptr<InspectionState> st;
  {
    std::lock_guard lock(mu_);
    auto it = operations_.find(id);
    // The shared pointer is taken under mu_ and the wait happens without it, because
    // finishInspection needs mu_ to publish the result.
    if (it != operations_.end()) st = it->second;
  }
  if (!st) {
    return Fail(NewErrorText(kErrInspectionNotFound, "wait_inspection", "", "", fmt::format("inspection {} 不存在", Quote(id))));
  }
  // The caller's context ends only this wait. The inspection goes on, and a later call with the
  // same id can still collect its result until it is pruned or cancelled.
  if (!st->done->Wait(ctx)) {
    return Fail(NewError(kErrInspectionCancelled, "wait_inspection", "", "", ctx->Err()));
  }
  std::lock_guard lock(mu_);
  if (st->preview) return *st->preview;
  return Fail(st->err);
}

Status MetadataService::CancelInspection(const std::string& id) {
  std::shared_ptr<InspectionState> st;
  {
    std::lock_guard lock(mu_);
    auto it = operations_.find(id);
    if (it != operations_.end()) st = it->second;
  }
  if (!st) {
    return Fail(NewErrorText(kErrInspectionNotFound, "cancel_inspection", "", "", fmt::format("inspection {} 不存在", Quote(id))));
  }
  // Also works on a finished inspection: the cancel then has no effect and the call just removes
  // the entry.
  st->ctx->Cancel();
  // Waits without a limit until the client is released. Once past this line the capacity slot is
  // free and the hash can be inspected again.
  st->released->Wait(nullptr);
  std::lock_guard lock(mu_);
  auto it = operations_.find(id);
  // mu_ was free during the wait, so a second canceller, a prune or Close may have removed the
  // entry already. Only the one who finds it erases it and frees the id.
  if (it != operations_.end() && it->second == st) {
    operations_.erase(it);
    freeTokenLocked(id);
  }
  if (st->release_err) return Fail(st->release_err);
  return Ok();
}

Result<MetadataPreview> MetadataService::InspectMagnetWithOptions(const ContextPtr& ctx,
                                                                  const MagnetInspectionRequest& request) {
  auto id = StartMagnetInspectionWithOptions(request);
  if (!id) return Fail(id.error());
  auto result = WaitInspection(ctx, *id);
  // The caller has not seen the id, so once its context has ended nobody else could stop the
  // inspection. Other failures leave the entry to the pruning.
  if (!result && ctx && ctx->Done()) (void)CancelInspection(*id);
  return result;
}

Result<MetadataPreview> MetadataService::InspectMagnet(const ContextPtr& ctx, const std::string& magnet_uri) {
  return InspectMagnetWithOptions(ctx, MagnetInspectionRequest{magnet_uri, false});
}

// ---------------------------------------------------------------- lifecycle

Status MetadataService::ReconfigureInspectors(const ContextPtr& ctx, const std::function<Status()>& commit) {
  if (!commit) {
    return Fail(NewErrorText(kErrInspectionClient, "reconfigure_inspector_clients", "", "", "配置提交函数不能为空"));
  }
  // Held through the commit, so an inspection started afterwards sees the new configuration and
  // none runs across the change.
  std::lock_guard lifecycle(lifecycle_mu_);
  std::vector<std::shared_ptr<InspectionState>> running;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return Fail(NewErrorText(kErrMetadataServiceClosed, "reconfigure_inspector_clients", "", "",
                               std::string(kServiceClosedText)));
    }
    for (const auto& [id, st] : operations_) {
      // Chosen by release and not by result: a finished inspection may still hold a client with
      // the old configuration.
      if (!st->release_finished) running.push_back(st);
    }
  }
  // All are cancelled before the first wait, so they wind down side by side and the total time is
  // about that of the slowest.
  for (const auto& st : running) st->ctx->Cancel();
  std::vector<Error> release_errs;
  for (const auto& st : running) {
    // Giving up here skips the commit, but the inspections cancelled above stay cancelled.
    if (!st->released->Wait(ctx)) {
      return Fail(NewError(kErrInspectionCancelled, "reconfigure_inspector_clients", "", "", ctx->Err()));
    }
    std::lock_guard lock(mu_);
    if (st->release_err) release_errs.push_back(st->release_err);
  }
  // One client that failed to close is enough to hold back the commit. The errors are gathered
  // first, so the caller sees all of them.
  if (!release_errs.empty()) return Fail(Error::Join(std::move(release_errs)));
  return commit();
}

Status MetadataService::Close() {
  std::lock_guard lifecycle(lifecycle_mu_);
  // Only the first call shuts down. Later ones, the destructor's included, return the stored
  // outcome.
  if (!close_done_) {
    close_done_ = true;
    std::vector<std::shared_ptr<InspectionState>> all;
    {
      std::lock_guard lock(mu_);
      // Set before the cancel, so normalizeInspectionError reports the interrupted inspections as
      // closed by the service and not as cancelled by a user.
      closed_ = true;
      for (const auto& [id, st] : operations_) all.push_back(st);
    }
    // Cancelling the root outside mu_: the inspections' contexts run their
    // callbacks on this thread.
    ctx_->Cancel();
    for (const auto& st : all) {
      bool released = false;
      {
        std::lock_guard lock(mu_);
        released = st->release_finished;
      }
      if (!released) st->ctx->Cancel();
    }
    // Joined without mu_, which the threads need for their last steps. lifecycle_mu_ may stay
    // held, as runInspection does not take it.
    wg_.JoinAll();
    std::vector<Error> errs;
    {
      std::lock_guard lock(mu_);
      for (const auto& st : all) {
        // Read after the join, when the release errors are final. `all` keeps the states alive
        // even if a waiting CancelInspection has meanwhile removed them from operations_.
        if (st->release_err) errs.push_back(st->release_err);
      }
      previews_.clear();
      operations_.clear();
      active_by_hash_.clear();
      issued_tokens_.clear();
      active_count_ = 0;
    }
    if (!errs.empty()) close_err_ = Error::Join(std::move(errs));
  }
  if (close_err_) return Fail(close_err_);
  return Ok();
}

}  // namespace qorv::torrent

// AddTask: from a task record and its stored metainfo to a torrent in the
// session, over the task's own storage, with the task's own announcer.

#include <algorithm>
#include <filesystem>

#include <libtorrent/torrent_info.hpp>

#include "base/logger.h"
#include "torrent/core/error.h"
#include "torrent/core/metainfo.h"
#include "torrent/core/trackers.h"
#include "torrent/engine/detail/engine_client.h"
#include "torrent/engine/global_trackers.h"
#include "torrent/engine/magnet_peers.h"
#include "torrent/engine/libtorrent_torrent.h"
#include "torrent/peers/tracker_network_scope.h"
#include "torrent/peers/tracker_split.h"
#include "torrent/peers/web_seed_transport.h"

namespace qorv::torrent {

namespace {

constexpr std::string_view kValidateOp = "validate_task_metainfo";

Error metainfoMismatch(const Task& task, std::string_view path, std::string cause) {
  return NewErrorText(kErrInvalidMetainfo, kValidateOp, task.ID, path, std::move(cause));
}

// The stored metainfo must be the task's: same hashes, same file layout.
Result<std::shared_ptr<lt::torrent_info>> loadTaskMetainfo(const Task& task, std::string_view metainfo) {
  if (metainfo.empty()) return Fail(metainfoMismatch(task, task.MetainfoRef, "metainfo 为空"));
  // The bytes are parsed twice. This parse gives the hashes and the MultiFile flag to compare with
  // the record; libtorrent's own parse below gives the file list and the object that goes into the
  // session.
  auto parsed = ParseTorrentBytes(metainfo);
  if (!parsed) return Fail(parsed.error());
  const Metadata& m = parsed->Meta;
  // Both hashes must agree, including one that is absent: a record holding just the v1 hash does
  // not match a hybrid metainfo that also has a v2 hash.
  if (m.InfoHashV1 != task.InfoHashV1 || m.InfoHashV2 != task.InfoHashV2) {
    return Fail(metainfoMismatch(task, task.MetainfoRef, "metainfo InfoHash 与任务记录不一致"));
  }
  lt::error_code ec;
  auto ti = std::make_shared<lt::torrent_info>(lt::span<const char>(metainfo.data(), metainfo.size()), ec,
                                               lt::from_span);
  if (ec) return Fail(NewError(kErrInvalidMetainfo, kValidateOp, task.ID, task.MetainfoRef, Error::New(ec.message())));
  // The task's files are libtorrent's list as the storage lays it out:
  // orig_files() in order, the torrent's folder in each path, and the pad
  // files libtorrent adds after every file of a v2 torrent.
  const lt::file_storage& files = ti->orig_files();
  // The count is compared before the loop because the loop indexes task.Files with libtorrent's
  // file numbers and has no bounds check. With 3 files in the metainfo and 2 in the record,
  // Files[2] would be read past the end.
  if (m.MultiFile != task.MultiFile || files.num_files() != static_cast<int>(task.Files.size())) {
    return Fail(metainfoMismatch(task, task.MetainfoRef, "metainfo 文件布局与任务记录不一致"));
  }
  for (lt::file_index_t i : files.file_range()) {
    const File& f = task.Files[static_cast<size_t>(static_cast<int>(i))];
    // The record must list its files in libtorrent's order, so entry 0 has Index 0, entry 1 has
    // Index 1, and so on. A mismatch here reports the file's relative path, where the checks above
    // report the metainfo's.
    if (f.Index != static_cast<int>(i) || f.SourcePath != files.file_path(i) || f.Size != files.file_size(i)) {
      return Fail(metainfoMismatch(task, f.RelativePath, "metainfo 文件条目与任务记录不一致"));
    }
  }
  return ti;
}

// Groups the tracker URLs by tier number and closes the gaps. Entries with tiers 0, 2 and 2 grow
// the list to three tiers, the empty tier 1 is then erased, and two tiers with one and two URLs
// remain. Order within a tier is kept.
TrackerTiers tiersOf(const lt::torrent_info& ti) {
  TrackerTiers tiers;
  for (const lt::announce_entry& ae : ti.trackers()) {
    if (ae.tier >= tiers.size()) tiers.resize(ae.tier + 1);
    tiers[ae.tier].push_back(ae.url);
  }
  std::erase_if(tiers, [](const auto& t) { return t.empty(); });
  return tiers;
}

size_t urlCount(const TrackerTiers& tiers) {
  size_t n = 0;
  for (const auto& t : tiers) n += t.size();
  return n;
}

// The 20-byte hash the task is announced and keyed under. A hybrid torrent must take the v1 branch
// explicitly, since get_best() prefers v2; for a pure v2 torrent get_best() gives the v2 hash cut
// to 20 bytes.
Hash20 announceHash(const lt::torrent_info& ti) {
  const lt::info_hash_t h = ti.info_hashes();
  const lt::sha1_hash s = h.has_v1() ? h.v1 : h.get_best();
  Hash20 out{};
  std::copy(s.begin(), s.end(), out.begin());
  return out;
}

// Gives 40 lowercase digits, high half of the byte first: 0xaf becomes "af". The bytes are read as
// unsigned so that the shift cannot give a negative index.
std::string hexOf(const Hash20& h) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : h) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

// libtorrent announces to nothing and fetches no web seed itself: our
// announcer has the trackers, the web seeds come through our gateway.
// Gives the metainfo's tiers.
TrackerTiers takeOverTrackersAndWebSeeds(lt::torrent_info& info) {
  // The tiers are copied out before the clearing, which changes the shared torrent_info in place.
  // Whoever holds this object afterwards finds no trackers or web seeds in it.
  TrackerTiers tiers = tiersOf(info);
  info.clear_trackers();
  info.set_web_seeds({});
  return tiers;
}

// The task's trackers: the metainfo's tiers, then (public tasks) a tier of
// the global trackers chosen for it, kept to the allowed protocols.
struct TaskTrackers {
  // What is left after the filters, unlike the two counts below, which are taken before them.
  TrackerTiers tiers;
  size_t metainfo_urls = 0;
  size_t global_urls = 0;  // chosen, before the filters
  std::vector<TrackerDetail> rows;
  std::shared_ptr<TrackerStatusStore> statuses;
  ManagedTrackerSplit split;
};

TaskTrackers taskTrackers(const LibtorrentEngineConfig& cfg, const Task& task, bool priv,
                          const std::vector<std::string>& global_trackers, TrackerTiers metainfo_tiers) {
  TaskTrackers out;
  out.metainfo_urls = urlCount(metainfo_tiers);
  TrackerTiers tiers = std::move(metainfo_tiers);
  // Null when the configuration has no protocol policy. It points into cfg, so it is good for this
  // call and must not be stored.
  const TrackerProtocolPolicy* protocols = cfg.TrackerProtocols ? &*cfg.TrackerProtocols : nullptr;
  if (!priv) {
    // The candidates are filtered before the selection, so that it picks among URLs the task may
    // use and no choice is lost to one that the filters further down would remove.
    std::vector<std::string> candidates = FilterTrackerURLsByProtocol(global_trackers, protocols);
    if (cfg.Proxy) std::erase_if(candidates, [](const std::string& u) { return !IsProxySafeHTTPURL(u); });
    const std::vector<std::string> chosen =
        SelectTaskGlobalTrackers(candidates, task.TrackerHints, cfg.MaxGlobalTrackersPerTask,
                                 GlobalTrackerChoiceKey(task.ID, task.InfoHashV1, task.InfoHashV2));
    out.global_urls = chosen.size();
    std::vector<std::string> tier;
    for (const auto& url : chosen) {
      // A URL the metainfo already has in some tier is not repeated, nor is one chosen twice. If
      // A, B and B are chosen and A is in tier 0, the new tier holds just B, while global_urls
      // stays 3.
      bool present = std::ranges::any_of(tiers, [&](const auto& t) { return std::ranges::find(t, url) != t.end(); });
      if (!url.empty() && !present && std::ranges::find(tier, url) == tier.end()) tier.push_back(url);
    }
    // The global trackers go last, behind the metainfo's own tiers, and an empty tier is not
    // added.
    if (!tier.empty()) tiers.push_back(std::move(tier));
  }
  // The metainfo's tiers have not been filtered yet, so the filters run over the whole list here.
  tiers = FilterTrackerTiersByProtocol(tiers, protocols);
  if (cfg.Proxy) tiers = FilterProxySafeTrackerTiers(tiers);
  // Rows, statuses and split are built from the same filtered tiers, so they describe the same
  // trackers. The tiers are moved out after that, as the last step.
  out.rows = TrackerDetailsFromTiers(tiers, task.Trackers);
  out.statuses = std::make_shared<TrackerStatusStore>(out.rows);
  out.split = SplitManagedTrackerTiers(tiers);
  out.tiers = std::move(tiers);
  return out;
}

lt::add_torrent_params taskAddParams(const LibtorrentEngineConfig& cfg, const std::shared_ptr<StorageRegistration>& reg,
                                     bool priv, std::vector<lt::tcp::endpoint> direct_peers,
                                     const std::vector<std::string>& url_seeds) {
  lt::add_torrent_params atp;
  ApplyStorageToAddParams(reg, atp);
  atp.peers = std::move(direct_peers);
  atp.url_seeds = url_seeds;
  // Single bits are changed so that the other flags, from libtorrent's defaults or from the
  // storage step above, stay as they are. Without these two bits the torrent starts at once and
  // libtorrent's queue does not pause or resume it.
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  atp.flags |= lt::torrent_flags::apply_ip_filter;
  // A private torrent may get peers from its own trackers alone, so DHT and peer exchange are off
  // for it; a configured proxy turns them off for public tasks too. Local discovery is off in both
  // cases.
  if (priv || cfg.Proxy) atp.flags |= lt::torrent_flags::disable_dht | lt::torrent_flags::disable_pex;
  atp.flags |= lt::torrent_flags::disable_lsd;
  // Zero or less leaves libtorrent's default. addToSession replaces this value while half-open
  // connections are limited.
  if (cfg.MaxPeerConnectionsPerTask > 0) atp.max_connections = cfg.MaxPeerConnectionsPerTask;
  return atp;
}

void logTaskDiscoveryStart(const LibtorrentEngineConfig& cfg, const Task& task, bool priv,
                           const TaskTrackers& trackers, const lt::add_torrent_params& atp) {
  const bool proxy = cfg.Proxy.has_value();
  // The switches are worked out from the configuration, not read back from the session, so they
  // must follow the conditions in taskAddParams and the session settings. global_trackers counts
  // the chosen URLs before duplicates and filters, so it can exceed what they add to
  // effective_trackers.
  Debugf("[DEBUG][BT Download] 开始发现: task={} private={} discovery_mode={} dht={} pex={} tcp={} utp={} "
         "holepunch=false metainfo_trackers={} global_trackers={} effective_trackers={} direct_peers={} "
         "metadata_sources={}",
         task.ID, task.Private, task.DiscoveryMode, !priv && !cfg.NoDHT && !proxy,
         !priv && !cfg.DisablePEX && !proxy, !cfg.DisableTCP, !cfg.DisableUTP && !proxy, trackers.metainfo_urls,
         trackers.global_urls, urlCount(trackers.tiers), atp.peers.size(), 0);
}

// A magnet task's "x.pe" host names, which libtorrent would drop: resolved
// by our own DNS client on a thread of the handle's, outside the engine's
// lock. Strict proxy mode resolves nothing locally.
std::unique_ptr<DirectPeerHostLookup> startTaskPeerHostLookup(const Task& task, bool strict_proxy,
                                                              const std::function<void(TrackerNetwork&)>& tune_network,
                                                              const std::shared_ptr<TrackerNetworkScope>& scope,
                                                              std::shared_ptr<TorrentAnnounceSource> source) {
  std::vector<DirectPeerHost> hosts = MagnetDirectPeerHosts(task.MagnetURI);
  if (hosts.empty()) return nullptr;
  if (strict_proxy) {
    Debugf("[DEBUG][BT Download] 严格代理模式不在本地解析 x.pe 主机名: task={} count={}", task.ID, hosts.size());
    return nullptr;
  }
  // A network that cannot be built means no lookup, not a failed add: the caller takes null here
  // as it does for a magnet without host names.
  auto net = BuildTrackerNetwork(scope, std::nullopt);
  if (!net) return nullptr;
  if (tune_network) tune_network(*net);
  // The callback shares ownership of the announce source, so the source is still there when the
  // addresses arrive on the lookup's thread.
  return DirectPeerHostLookup::Start(
      std::move(hosts), net->resolver,
      [source = std::move(source)](std::vector<lt::tcp::endpoint> endpoints) {
        std::vector<TrackerPeer> peers;
        for (const auto& ep : endpoints) peers.push_back(TrackerPeer{ep, std::nullopt});
        source->AddPeers(std::move(peers));
      },
      task.ID);
}

// Hands the task's storage to the caller of AddTask behind the StorageOwner interface. The storage
// is shared with the registration, and closing it takes an explicit Close; this class adds no
// closing of its own on destruction.
class TaskStorageOwner final : public StorageOwner {
 public:
  explicit TaskStorageOwner(std::shared_ptr<TaskStorage> storage) : storage_(std::move(storage)) {}
  Status Close() override { return storage_->Close(); }

 private:
  std::shared_ptr<TaskStorage> storage_;
};

}  // namespace

// Takes three forms: all empty when the task has no usable web seeds; a pool and its own URLs when
// there is no gateway; or pool, drain and route together, with the route's URL as the single seed.
struct LibtorrentEngine::WebSeedSetup {
  std::shared_ptr<WebSeedSourcePool> pool;
  std::shared_ptr<WebSeedRequestDrain> drain;
  std::shared_ptr<WebSeedGateway::Route> route;
  std::vector<std::string> url_seeds;  // what libtorrent gets
};

// What AddTask and addPrepared share, so that AddTask can undo a half-finished add. The
// registration stays null until Register succeeds, and metainfo is a view of the caller's bytes,
// valid during AddTask alone.
struct LibtorrentEngine::AddState {
  std::string_view metainfo;
  std::shared_ptr<lt::torrent_info> info;
  std::shared_ptr<TaskStorage> storage;
  std::shared_ptr<StorageRegistration> registration;
};

LibtorrentEngine::WebSeedSetup LibtorrentEngine::setUpWebSeeds(const Task& task, const AddState& st) {
  WebSeedSetup out;
  // The URLs are read from the raw metainfo bytes because the web seeds in st.info were already
  // cleared by takeOverTrackersAndWebSeeds.
  std::vector<std::string> urls = WebSeedURLsFromTaskSources(st.metainfo, task.MagnetURI);
  out.pool = WebSeedSourcePool::New(urls, cfg_.MaxWebSeedConnectionsPerTask, task.MultiFile);
  if (!out.pool) return out;
  if (out.pool->Size() < urls.size()) {
    Debugf("[DEBUG][BT WebSeed] 按任务连接上限启用 {} 个地址: task={} total={}", out.pool->Size(), task.ID, urls.size());
  }
  if (!gateway_) {
    // Strict SOCKS5 mode: libtorrent reaches the sources itself, through
    // the proxy; there is no rotation or parallel fetching then.
    out.pool->SetInfo(*st.info);
    out.url_seeds = out.pool->ActiveURLs();
    return out;
  }
  out.drain = std::make_shared<WebSeedRequestDrain>(static_cast<int>(out.pool->Size()));
  auto transport = std::make_shared<WebSeedTrackingTransport>(
      WebSeedTransportParts{web_seed_base_, out.drain, out.pool, nullptr});
  out.route = gateway_->Register(transport);
  // A failed registration drops the pool and the drain as well, and the task is added without web
  // seeds instead of failing.
  if (!out.route) return WebSeedSetup{};
  out.pool->SetLogicalBase(out.route->URL(), true);
  out.pool->SetInfo(*st.info);
  // libtorrent sees one seed however many sources there are: with five in the pool it still gets
  // one URL, and the pool stands behind the gateway's transport.
  out.url_seeds = {out.route->URL()};
  return out;
}

EngineAddResult LibtorrentEngine::AddTask(const Task& task, std::string_view metainfo) {
  EngineAddResult out;
  auto ti = loadTaskMetainfo(task, metainfo);
  if (!ti) {
    out.error = ti.error();
    return out;
  }
  TaskStorageOptions so;
  so.metainfo_dir = options_.metainfo_dir;
  so.rename_file = options_.rename_task_file;
  // Falls back to the folder of the stored metainfo: "/data/meta/a.torrent" gives "/data/meta".
  if (so.metainfo_dir.empty()) so.metainfo_dir = std::filesystem::path(task.MetainfoRef).parent_path().string();
  auto storage = TaskStorage::New(&task, so);
  if (!storage) {
    out.error = storage.error();
    return out;
  }
  AddState st;
  st.metainfo = metainfo;
  st.info = *ti;
  st.storage = std::move(*storage);
  out = addPrepared(task, st);
  // From here a failure is undone in reverse order: the registration goes first, if there is one,
  // then the storage is closed, even if opening it was what failed. A close error is joined to the
  // first error and does not replace it.
  if (out.error) {
    if (st.registration) registry_->Unregister(st.registration);
    std::vector<Error> errs{out.error};
    if (auto closed = st.storage->Close(); !closed) errs.push_back(closed.error());
    out.error = Error::Join(std::move(errs));
    out.torrent.reset();
    out.storage.reset();
  }
  return out;
}

EngineAddResult LibtorrentEngine::addPrepared(const Task& task, AddState& st) {
  EngineAddResult out;
  // Moves the result out, so it may be called just once, directly in a return statement.
  auto fail = [&](Error err) {
    out.error = std::move(err);
    return std::move(out);
  };
  auto store = st.storage->Open(Context::Background(), st.info.get());
  if (!store) return fail(store.error());
  TrackerTiers metainfo_tiers = takeOverTrackersAndWebSeeds(*st.info);
  auto reg = registry_->Register(task, st.storage, st.info);
  if (!reg) return fail(reg.error());
  st.registration = *reg;

  const SessionKind kind = SessionKindFor(task.Private, task.DiscoveryMode);
  // Follows the session kind, which depends on the discovery mode as well as the task's private
  // flag. The steps below must use this value and not task.Private, or the trackers and flags
  // could disagree with the session the torrent joins.
  const bool priv = IsPrivate(kind);
  TaskTrackers trackers = taskTrackers(cfg_, task, priv, priv ? std::vector<std::string>{} : currentGlobalTrackers(),
                                       std::move(metainfo_tiers));
  // A magnet task's direct peers (its trackers and web seeds came into the
  // metainfo when it was inspected).
  auto direct_peers = MagnetDirectPeers(task.MagnetURI, task.ID);
  if (!direct_peers) return fail(direct_peers.error());
  WebSeedSetup web = setUpWebSeeds(task, st);
  lt::add_torrent_params atp = taskAddParams(cfg_, st.registration, priv, std::move(*direct_peers), web.url_seeds);
  logTaskDiscoveryStart(cfg_, task, priv, trackers, atp);

  // The steps that can be refused come before or in this call. Past it no step returns a failure,
  // and that must stay so: AddTask's undoing unregisters and closes the storage but does not take
  // a torrent out of the session.
  auto added = addToSession(task, kind, std::move(atp));
  if (!added) return fail(added.error());
  const auto [client, handle] = std::move(*added);
  const Hash20 hash = announceHash(*st.info);
  const std::string key = hexOf(hash);
  std::function<void()> unregister = tracker_statuses_->Register(key, trackers.statuses);
  diagnostics_->Reset(key);
  const bool encrypt_first = cfg_.EncryptionMode != kEncryptionAllowed;
  auto source = std::make_shared<TorrentAnnounceSource>(client->session->session(), handle, hash, client->peer_id,
                                                        encrypt_first, !cfg_.DisableUTP && !cfg_.Proxy.has_value());
  {
    // The table entries are made before the announcer starts, under the lock that the forget
    // callback also takes to erase them. A pool without a gateway route gets no entry in
    // web_seed_pools.
    std::lock_guard lock(client->sources_mu);
    client->sources[handle] = source;
    if (web.pool && web.route) client->web_seed_pools[handle] = WebSeedStrikeTarget{web.pool, st.info, web.route};
  }
  // The announcer gets the managed part of the split and writes to the same status store that was
  // registered above and is handed to the torrent below.
  std::unique_ptr<TrackerAnnouncer> announcer =
      startAnnouncer(task, trackers.split.managed, trackers.statuses, source, *client);
  std::unique_ptr<DirectPeerHostLookup> host_lookup =
      startTaskPeerHostLookup(task, cfg_.Proxy.has_value(), options_.tune_tracker_network, client->scope, source);

  LibtorrentTorrentParts parts;
  parts.task_id = task.ID;
  parts.session = client->session->session();
  parts.handle = handle;
  parts.registration = st.registration;
  parts.storage_failures = st.storage->StorageFailures();
  parts.announcer = std::move(announcer);
  parts.trackers = std::move(trackers.rows);
  parts.tracker_statuses = trackers.statuses;
  parts.unregister_statuses = std::move(unregister);
  parts.detach_wait = options_.detach_wait;
  parts.diagnostics = diagnostics_;
  parts.info_hash_key = key;
  parts.sequential_window_pieces = options_.sequential_window_pieces;
  parts.web_seed_pool = web.pool;
  parts.web_seed_drain = web.drain;
  // Only libtorrent's own sources (no gateway route) are direct.
  parts.direct_web_seeds = web.route ? std::vector<std::string>{} : web.url_seeds;
  // Moved after the test above, since a moved-from route is null and the gateway's URL would then
  // be listed as a direct source.
  parts.web_seed_route = std::move(web.route);
  parts.peer_host_lookup = std::move(host_lookup);
  bindToClient(parts, client, handle, task.ID);
  out.torrent = std::make_shared<LibtorrentTorrent>(std::move(parts));
  out.storage = std::make_unique<TaskStorageOwner>(st.storage);
  return out;
}

Result<std::pair<std::shared_ptr<LibtorrentEngine::Client>, lt::torrent_handle>> LibtorrentEngine::addToSession(
    const Task& task, SessionKind kind, lt::add_torrent_params atp) {
  std::shared_ptr<Client> client;
  // Held from choosing the client until the torrent is in it. clientLocked and releaseClient close
  // a used session that has no torrents, so letting go in between could close the chosen session
  // before the add.
  std::lock_guard lock(mu_);
  auto c = clientLocked(kind);
  if (!c) return Fail(c.error());
  client = *c;
  if (half_open_->Limited()) {
    // Until the first second's re-balance: no attempt beyond the allowance.
    atp.max_connections = HalfOpenConnectionLimit(0, 0, half_open_->Allowance(client.get()), half_open_->MaxPeers());
    atp.extensions.push_back(HalfOpenLimitExtension(half_open_, client.get()));
  }
  lt::error_code ec;
  lt::torrent_handle handle = client->session->session().add_torrent(std::move(atp), ec);
  // Gets an error code of its own, so that the caller can tell a torrent that is already there
  // from other refusals by libtorrent.
  if (ec == lt::errors::duplicate_torrent) {
    return Fail(NewErrorText(kErrDuplicateInfoHash, "add_engine_task", task.ID, "", "下载 client 中已存在相同 InfoHash"));
  }
  if (ec) {
    return Fail(NewError(kErrEngine, "add_engine_task", task.ID, "", Errorf("协议引擎拒绝 torrent: {}", ec.message())));
  }
  return std::pair{std::move(client), std::move(handle)};
}

std::unique_ptr<TrackerAnnouncer> LibtorrentEngine::startAnnouncer(const Task& task, std::vector<std::string> urls,
                                                                   std::shared_ptr<TrackerStatusStore> statuses,
                                                                   std::shared_ptr<TorrentAnnounceSource> source,
                                                                   const Client& client) const {
  TrackerAnnouncerConfig ac;
  ac.task_id = task.ID;
  ac.urls = std::move(urls);
  ac.source = std::move(source);
  ac.statuses = std::move(statuses);
  // The client's own scope, which Client::Close closes before it closes the session, so the
  // announcer's network ends with its client.
  ac.scope = client.scope;
  ac.proxy = cfg_.Proxy;
  ac.limiter = limiter_;
  ac.max_peer_connections = cfg_.MaxPeerConnectionsPerTask;
  ac.tune_network = options_.tune_tracker_network;
  ac.local_addresses = options_.local_addresses;
  std::unique_ptr<TrackerAnnouncer> announcer = TrackerAnnouncer::New(std::move(ac));
  // A task whose selection is already complete starts as a seeder: 500 of 500 bytes qualifies, 499
  // does not, and an empty selection never does, though 0 >= 0 holds. The announcer may be null,
  // in which case there is nothing to set.
  if (announcer && task.Seed.Enabled && task.SelectedSize > 0 && task.SelectedCompleted >= task.SelectedSize) {
    announcer->SetSeeding(true);
  }
  return announcer;
}

// The torrent leaves its client's tables when it goes, and gives the
// client back to the engine when dropped; neither keeps the engine or the
// client alive.
void LibtorrentEngine::bindToClient(LibtorrentTorrentParts& parts, const std::shared_ptr<Client>& client,
                                    const lt::torrent_handle& handle, const std::string& task_id) {
  std::weak_ptr<LibtorrentEngine> weak = weak_from_this();
  std::weak_ptr<Client> weak_client = client;
  parts.forget = [weak_client, handle] {
    // If the client is gone its tables went with it, and nothing is left to erase.
    if (auto c = weak_client.lock()) {
      std::lock_guard lock(c->sources_mu);
      c->sources.erase(handle);
      c->web_seed_pools.erase(handle);
    }
  };
  // The task ID is copied because the callback outlives the reference passed in. releaseClient
  // closes the session just when no torrents remain in it, so this torrent has to be removed
  // before the call for the last one to close it.
  parts.release = [weak, weak_client, id = task_id]() -> Status {
    auto self = weak.lock();
    auto c = weak_client.lock();
    if (!self || !c) return Ok();
    return self->releaseClient(c, id);
  };
}

}  // namespace qorv::torrent

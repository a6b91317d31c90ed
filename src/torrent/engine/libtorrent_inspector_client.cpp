#include "torrent/engine/libtorrent_inspector_client.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "base/logger.h"
#include "base/quote.h"
#include "torrent/core/error.h"
#include "torrent/core/magnet.h"
#include "torrent/core/metainfo_decode.h"
#include "torrent/core/metainfo_structure.h"
#include "torrent/engine/magnet_metadata_sources.h"
#include "torrent/engine/magnet_peers.h"
#include "network/resolver.h"
#include "torrent/engine/session_settings.h"
#include "torrent/engine/task_disk_io.h"
#include "torrent/engine/torrent_announce_source.h"
#include "torrent/peers/ip_blocklist.h"

namespace qorv::torrent {

namespace {

using lt::settings_pack;

constexpr auto kLayerPollFirst = std::chrono::milliseconds(25);
constexpr auto kLayerPollMax = std::chrono::milliseconds(250);
constexpr std::string_view kClientClosed = "metadata inspector client 已关闭";

std::string Hex(const char* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The magnet's tiers as libtorrent parsed them, in tier order.
TrackerTiers MagnetTiers(const lt::add_torrent_params& atp) {
  std::map<int, std::vector<std::string>> by_tier;
  for (size_t i = 0; i < atp.trackers.size(); ++i) {
    int tier = i < atp.tracker_tiers.size() ? atp.tracker_tiers[i] : 0;
    by_tier[tier].push_back(atp.trackers[i]);
  }
  TrackerTiers out;
  for (auto& [tier, urls] : by_tier) out.push_back(std::move(urls));
  return out;
}

void SetTiers(lt::add_torrent_params& atp, const TrackerTiers& tiers) {
  atp.trackers.clear();
  atp.tracker_tiers.clear();
  for (size_t t = 0; t < tiers.size(); ++t) {
    for (const auto& url : tiers[t]) {
      atp.trackers.push_back(url);
      atp.tracker_tiers.push_back(static_cast<int>(t));
    }
  }
}

std::vector<lt::announce_entry> AnnounceEntries(const TrackerTiers& tiers) {
  std::vector<lt::announce_entry> out;
  for (size_t t = 0; t < tiers.size(); ++t) {
    for (const auto& url : tiers[t]) {
      lt::announce_entry e(url);
      e.tier = static_cast<uint8_t>(std::min<size_t>(t, 255));
      out.push_back(std::move(e));
    }
  }
  return out;
}

// The magnet's non-blank trackers, tier by tier, as written.
TrackerTiers RestoredTiers(const TrackerTiers& magnet) {
  TrackerTiers out;
  for (const auto& tier : magnet) {
    std::vector<std::string> kept;
    for (const auto& url : tier) {
      if (!TrimSpace(url).empty()) kept.push_back(url);
    }
    if (!kept.empty()) out.push_back(std::move(kept));
  }
  return out;
}

// "xs" and "as" values: libtorrent cannot fetch them, so they are only
// counted for the log line.
size_t MetadataSourceCount(const std::string& magnet_uri) {
  auto link = ParseMagnetLink(magnet_uri);
  if (!link) return 0;
  size_t n = 0;
  for (const char* key : {"xs", "as"}) {
    auto it = link->Params.find(key);
    if (it == link->Params.end()) continue;
    for (const auto& v : it->second) n += TrimSpace(v).empty() ? 0 : 1;
  }
  return n;
}

bool AllZero(const char* p, size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == 0; });
}

// A magnet naming only the v1 hash of a hybrid torrent: every connection so
// far was made under the v1 hash, and libtorrent asks for v2 piece layers
// only over connections made under the v2 one (a peer refuses a hash
// request on the other). Now that the metadata gave the torrent its v2
// hash, the peers it reached are dropped and dialled again under that hash,
// and the magnet's trackers (and the DHT) are asked again, now for both
// hashes. Returns how many peers were dialled again.
size_t ReconnectUnderV2Hash(lt::torrent_handle handle, bool utp) {
  std::vector<lt::peer_info> connected;
  handle.get_peer_info(connected);
  std::vector<lt::tcp::endpoint> endpoints;
  for (const auto& p : connected) {
    if (std::find(endpoints.begin(), endpoints.end(), p.ip) == endpoints.end()) endpoints.push_back(p.ip);
  }
  // A connection made once the torrent has its metadata would say
  // "upload_only" in its extended handshake (upload mode), and a stock
  // seeder closes such a connection at once as redundant. Share mode keeps
  // that word out; upload mode still keeps every piece from being asked.
  handle.set_flags(lt::torrent_flags::share_mode);
  // A fresh peer list: entries just disconnected would wait out
  // libtorrent's reconnect delay, and the flag below marks new ones.
  handle.clear_peers();
  const lt::pex_flags_t flags = lt::pex_lt_v2 | (utp ? lt::pex_utp : lt::pex_flags_t{});
  for (const auto& ep : endpoints) handle.connect_peer(ep, lt::peer_info::tracker, flags);
  handle.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
  handle.force_dht_announce();
  return endpoints.size();
}

}  // namespace

// ---------------------------------------------------------------- settings

Result<settings_pack> InspectorSessionSettings(const LibtorrentInspectorConfig& cfg, int listen_port) {
  settings_pack pack = BaseSessionSettings();
  ApplyClientIdentity(pack, cfg.Identity);
  auto listen = ParseListenIP(cfg.ListenIP);
  if (!listen) return Fail(InspectionClientError("configure_inspector_listen_ip", listen.error()));
  ApplyListenAddress(pack, *listen, listen_port);
  if (!cfg.NoDHT) {
    pack.set_bool(settings_pack::enable_dht, true);
    pack.set_str(settings_pack::dht_bootstrap_nodes, lt::default_settings().get_str(settings_pack::dht_bootstrap_nodes));
  }
  pack.set_bool(settings_pack::enable_outgoing_utp, !cfg.DisableUTP);
  pack.set_bool(settings_pack::enable_outgoing_tcp, !cfg.DisableTCP);
  // Metadata only: nobody connects to us, nothing is mapped or uploaded.
  pack.set_bool(settings_pack::enable_incoming_utp, false);
  pack.set_bool(settings_pack::enable_incoming_tcp, false);
  pack.set_bool(settings_pack::enable_upnp, false);
  pack.set_bool(settings_pack::enable_natpmp, false);
  pack.set_int(settings_pack::aio_threads, 1);
  pack.set_int(settings_pack::hashing_threads, 1);
  pack.set_bool(settings_pack::close_redundant_connections, false);
  // A tracker lists everyone who announced, this inspector too, often on
  // the same address as a seeder (loopback, one NAT). With one peer per
  // address libtorrent keeps a single entry whose port the last listing
  // sets; when that is our own port it dials itself (refused: nothing is
  // accepted here) and backs off, never trying the seeder. One entry per
  // endpoint keeps both.
  pack.set_bool(settings_pack::allow_multiple_connections_per_ip, true);
  // A peer dialled again (under the v2 hash, ReconnectUnderV2Hash) may
  // still hold our previous connection from this address and refuse the
  // new one as a duplicate; libtorrent's default wait before the next try,
  // a minute per failure, is longer than a user waits for a preview.
  pack.set_int(settings_pack::min_reconnect_time, 1);
  const MetadataLimits limits = NormalizeMetadataLimits(cfg.Limits);
  pack.set_int(settings_pack::max_metadata_size, static_cast<int>(std::min<int64_t>(limits.MaxInfoBytes, INT32_MAX)));
  pack.set_int(settings_pack::max_piece_count, static_cast<int>(std::min<int64_t>(limits.MaxPieces, INT32_MAX)));
  pack.set_int(settings_pack::connection_speed, kUnlimitedDialRate);
  // libtorrent connects to new peers on its tick; a user waits for this
  // preview, and the session lives only as long as one inspection.
  pack.set_int(settings_pack::tick_interval, 100);
  pack.set_int(settings_pack::alert_mask, lt::alert_category::error | lt::alert_category::status |
                                              lt::alert_category::storage | lt::alert_category::ip_block |
                                              lt::alert_category::tracker);
  if (auto st = ApplyEncryptionPolicy(pack, cfg.EncryptionMode); !st) {
    return Fail(InspectionClientError("configure_inspector_encryption", st.error()));
  }
  if (auto st = ApplyStrictProxy(pack, cfg.Proxy); !st) {
    return Fail(InspectionClientError("configure_inspector_proxy", st.error()));
  }
  return pack;
}

// ---------------------------------------------------------------- client

LibtorrentInspectorClient::LibtorrentInspectorClient(LibtorrentInspectorConfig cfg, InspectorClientOptions options)
    : cfg_(std::move(cfg)),
      options_(std::move(options)),
      limits_(NormalizeMetadataLimits(cfg_.Limits)),
      batch_interval_(cfg_.TrackerBatchInterval > Duration::zero() ? cfg_.TrackerBatchInterval
                                                                    : Duration(kInspectorBatchInterval)),
      shuffle_(cfg_.ShuffleTrackers ? cfg_.ShuffleTrackers : TrackerShuffle(ShuffleTrackerURLs)),
      evidence_(std::make_shared<InspectorEvidenceRecord>(cfg_.TrackerLimit)),
      peer_id_(NewAnnouncePeerID(cfg_.Identity.BEP20Prefix)) {}

LibtorrentInspectorClient::~LibtorrentInspectorClient() { (void)Close(); }

Result<std::shared_ptr<LibtorrentInspectorClient>> LibtorrentInspectorClient::New(LibtorrentInspectorConfig cfg,
                                                                          InspectorClientOptions options) {
  std::shared_ptr<LibtorrentInspectorClient> c(new LibtorrentInspectorClient(std::move(cfg), std::move(options)));
  auto host = InspectorSessionHost::Acquire(c->cfg_, c->options_);
  if (!host) return Fail(host.error());
  std::lock_guard lock(c->mu_);
  c->host_ = std::move(*host);
  c->scope_ = TrackerNetworkScope::New();
  return c;
}

Result<InspectorClientPtr> NewLibtorrentInspectorClient(LibtorrentInspectorConfig cfg) {
  auto c = LibtorrentInspectorClient::New(std::move(cfg));
  if (!c) return Fail(c.error());
  return InspectorClientPtr(*c);
}

std::vector<std::string> LibtorrentInspectorClient::ResponsiveGlobalTrackers() const { return evidence_->Snapshot(); }

int LibtorrentInspectorClient::TorrentCount() const {
  std::lock_guard lock(mu_);
  if (closed_ || !host_) return 0;
  try {
    int n = 0;
    for (const auto& h : host_->session().get_torrents()) n += std::find(handles_.begin(), handles_.end(), h) != handles_.end();
    return n;
  } catch (const std::exception&) {
    return 0;
  }
}

Status LibtorrentInspectorClient::Close() {
  std::lock_guard close_lock(close_mu_);
  std::shared_ptr<InspectorSessionHost> host;
  std::shared_ptr<TrackerNetworkScope> scope;
  std::vector<lt::torrent_handle> handles;
  {
    std::lock_guard lock(mu_);
    if (close_done_) {
      if (close_err_) return Fail(close_err_);
      return Ok();
    }
    closed_ = true;
    host = std::move(host_);
    scope = std::move(scope_);
    handles = std::move(handles_);
  }
  if (host) host->CloseOwner(this);
  Error err;
  if (scope) {
    if (auto st = scope->Close(); !st) err = st.error();
  }
  if (host) {
    // The session stays for the next inspection; only our torrents go.
    try {
      lt::session_handle session = host->session();
      for (const auto& h : handles) session.remove_torrent(h);
    } catch (const std::exception&) {
    }
    InspectorSessionHost::Release(host);
  }
  active_.store(0);
  std::lock_guard lock(mu_);
  close_done_ = true;
  close_err_ = err;
  if (err) return Fail(err);
  return Ok();
}

Result<std::string> LibtorrentInspectorClient::FetchMetainfo(const ContextPtr& ctx, const std::string& magnet_uri) {
  try {
    return fetch(ctx ? ctx : Context::Background(), magnet_uri);
  } catch (const std::exception& e) {
    // A session closed under the fetch makes libtorrent's handles throw.
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        return Fail(NewErrorText(kErrMetadataServiceClosed, "fetch_metainfo", "", "", std::string(kClientClosed)));
      }
    }
    return Fail(NewErrorText(kErrInspectionClient, "fetch_metainfo", "", "", fmt::format("协议引擎拒绝 magnet: {}", e.what())));
  }
}

// ---------------------------------------------------------------- one fetch

namespace {

Error ClientClosedError() {
  return NewErrorText(kErrMetadataServiceClosed, "fetch_metainfo", "", "", std::string(kClientClosed));
}

// A torrent that went away under the fetch; `during` says what it waited for.
Error InspectedTorrentClosedError(InspectorSessionHost& host, std::string_view during) {
  if (Error kept = host.storage().ValidationError()) return kept;
  return NewErrorText(kErrInspectionClient, "fetch_metainfo", "", "", std::string(during) + "metadata torrent handle 已关闭");
}

// The hashes the evidence accepts: v1, v2 and, for a pure v2 magnet, the
// 20-byte cut trackers know it by; and the one our own announces use.
struct InspectedHashes {
  std::vector<std::string> texts;
  Hash20 announce{};
  bool has_v2 = false;
};

InspectedHashes InspectedHashesOf(const lt::info_hash_t& hashes) {
  InspectedHashes out;
  const bool has_v1 = hashes.has_v1();
  out.has_v2 = hashes.has_v2();
  if (has_v1) out.texts.push_back(Hex(hashes.v1.data(), 20));
  if (out.has_v2) out.texts.push_back(Hex(hashes.v2.data(), 32));
  if (!has_v1 && out.has_v2) out.texts.push_back(Hex(hashes.v2.data(), 20));
  const char* announce_src = has_v1 ? hashes.v1.data() : hashes.v2.data();
  std::copy(announce_src, announce_src + 20, out.announce.begin());
  return out;
}

// Metadata only: upload mode, running, no url seeds, and no DHT nodes
// under a strict proxy.
void MakeMetadataOnly(lt::add_torrent_params& atp, bool strict, const std::string& data_dir) {
  if (strict) atp.dht_nodes.clear();
  atp.url_seeds.clear();
  atp.save_path = data_dir.empty() ? std::string(".") : data_dir;
  atp.flags |= lt::torrent_flags::upload_mode | lt::torrent_flags::duplicate_is_error;
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
}

std::shared_ptr<InspectorWatch> NewInspectorWatch(const lt::torrent_handle& handle, const void* owner,
                                                  std::shared_ptr<InspectorEvidenceRecord> evidence) {
  auto watch = std::make_shared<InspectorWatch>();
  watch->handle = handle;
  watch->owner = owner;
  watch->evidence = std::move(evidence);
  return watch;
}

// Removes the watch when the fetch ends, however it ends.
struct InspectorUnwatch {
  InspectorSessionHost& h;
  std::shared_ptr<InspectorWatch> w;
  ~InspectorUnwatch() { h.RemoveWatch(w); }
};

// "x.pe" host names, which libtorrent drops: resolved by our own DNS
// client beside the discovery. Strict proxy mode does no local lookup.
std::vector<std::pair<std::string, uint16_t>> MagnetPeerHostsToResolve(const std::string& magnet_uri, bool strict) {
  std::vector<std::pair<std::string, uint16_t>> peer_hosts;
  if (auto link = ParseMagnet(magnet_uri); link) {
    for (const std::string& text : link->PeerAddresses) {
      if (auto host = ParseDirectPeerHost(text); host) peer_hosts.push_back(std::move(*host));
    }
  }
  if (strict && !peer_hosts.empty()) {
    Debugf("[DEBUG][BT Metadata] 严格代理模式不在本地解析 x.pe 主机名: count={}", peer_hosts.size());
    peer_hosts.clear();
  }
  return peer_hosts;
}

// The threads beside the discovery, cancelled through their own context
// and joined when the fetch ends.
struct InspectorSideThreads {
  explicit InspectorSideThreads(ContextPtr side_ctx) : ctx(std::move(side_ctx)) {}
  InspectorSideThreads(const InspectorSideThreads&) = delete;
  InspectorSideThreads& operator=(const InspectorSideThreads&) = delete;
  const ContextPtr ctx;
  std::thread sources;
  std::thread resolving;
  ~InspectorSideThreads() {
    ctx->Cancel();
    if (resolving.joinable()) resolving.join();
    ctx->Cancel();
    if (sources.joinable()) sources.join();
  }
};

// Fetches the torrent from the metadata sources and hands it to the watch.
std::thread StartMetadataSourceFetch(const ContextPtr& side_ctx, const std::vector<std::string>& sources,
                                     const lt::info_hash_t& want, const TrackerNetwork& network,
                                     const std::shared_ptr<InspectorWatch>& watch, const MetadataLimits& limits) {
  return std::thread([side_ctx, sources, want, network, watch, limits] {
    auto ti = FetchMetainfoFromSources(side_ctx, sources, want, network, limits);
    if (!ti) {
      if (!side_ctx->Done()) {
        Debugf("[DEBUG][BT Metadata] 元数据源获取失败: sources={} err={}", sources.size(), ti.error());
      }
      return;
    }
    Debugf("[DEBUG][BT Metadata] 已从元数据源获取 torrent: sources={}", sources.size());
    std::lock_guard lock(watch->mu);
    watch->sourced = std::move(*ti);
    watch->cv.notify_all();
  });
}

// Resolves the "x.pe" host names one by one and dials every address.
std::thread StartPeerHostDialling(const ContextPtr& side_ctx,
                                  const std::vector<std::pair<std::string, uint16_t>>& peer_hosts,
                                  std::shared_ptr<network::Resolver> resolver, const lt::torrent_handle& handle,
                                  bool utp) {
  return std::thread([side_ctx, peer_hosts, resolver = std::move(resolver), handle, utp] {
    for (const auto& [host, port] : peer_hosts) {
      auto ips = resolver->LookupHost(side_ctx, host);
      if (side_ctx->Done()) return;
      if (!ips) {
        Debugf("[DEBUG][BT Metadata] x.pe 主机名解析失败: host={} err={}", host, ips.error());
        continue;
      }
      Debugf("[DEBUG][BT Metadata] x.pe 主机名已解析: host={} addresses={}", host, ips->size());
      for (const std::string& ip : *ips) {
        boost::system::error_code bad;
        const lt::address addr = lt::make_address(ip, bad);
        if (bad) continue;
        try {
          handle.connect_peer(lt::tcp::endpoint(addr, port), lt::peer_info::tracker,
                              utp ? lt::pex_utp : lt::pex_flags_t{});
        } catch (const std::exception&) {
          return;  // the torrent is gone
        }
      }
    }
  });
}

std::shared_ptr<lt::torrent_info> SourcedTorrent(InspectorWatch& watch) {
  std::lock_guard lock(watch.mu);
  return watch.sourced;
}

// The layers libtorrent holds in full (a hash it has not learnt is zero),
// by file root.
std::map<std::string, std::string> CompleteLayersByRoot(const lt::torrent_info& ti) {
  std::map<std::string, std::string> owned;
  const lt::file_storage& fs = ti.files();
  for (lt::file_index_t f : fs.file_range()) {
    if (fs.pad_file_at(f)) continue;
    auto layer = ti.piece_layer(f);
    if (layer.empty() || layer.size() % 32 != 0) continue;
    bool complete = true;
    for (long i = 0; i < layer.size(); i += 32) {
      if (AllZero(layer.data() + i, 32)) {
        complete = false;
        break;
      }
    }
    if (!complete) continue;
    lt::sha256_hash root = fs.root(f);
    owned[std::string(root.data(), 32)] = std::string(layer.data(), static_cast<size_t>(layer.size()));
  }
  return owned;
}

// Whether the torrent has every layer its v2 files need (true without v2
// files); an error when its info dictionary or a layer is invalid.
Result<bool> InspectedLayersReady(const lt::torrent_info& ti, const MetadataLimits& limits) {
  auto section = ti.info_section();
  std::string_view info_raw(section.data(), static_cast<size_t>(section.size()));
  lt::bdecode_node holder;
  auto info = DecodeInfo(info_raw, holder);
  if (!info) return Fail(InvalidMetainfoError(info.error().Message()));
  auto structure = ValidateMetainfoStructure(&*info, limits);
  if (!structure) return Fail(structure.error());
  if (structure->v2_files.empty()) return true;
  std::map<std::string, std::string> owned = CompleteLayersByRoot(ti);
  std::map<std::string, std::string_view> views(owned.begin(), owned.end());
  return ValidateV2PieceLayers(views, structure->v2_files, info->piece_length, limits);
}

// {info, layers of the files of two or more blocks, announce-list = the
// magnet's own tiers}.
lt::entry InspectedMetainfo(const lt::torrent_info& ti, const TrackerTiers& magnet_tiers) {
  lt::entry meta(lt::entry::dictionary_t);
  auto section = ti.info_section();
  meta["info"] = lt::entry(lt::entry::preformatted_type(section.begin(), section.end()));
  const lt::file_storage& fs = ti.files();
  if (ti.v2()) {
    lt::entry layers(lt::entry::dictionary_t);
    for (lt::file_index_t f : fs.file_range()) {
      if (fs.pad_file_at(f) || fs.file_num_pieces(f) < 2) continue;
      auto layer = ti.piece_layer(f);
      if (layer.empty()) continue;
      lt::sha256_hash root = fs.root(f);
      layers[std::string(root.data(), 32)] = std::string(layer.data(), static_cast<size_t>(layer.size()));
    }
    if (!layers.dict().empty()) meta["piece layers"] = std::move(layers);
  }
  TrackerTiers restored = RestoredTiers(magnet_tiers);
  if (!restored.empty()) {
    lt::entry list(lt::entry::list_t);
    for (const auto& tier : restored) {
      lt::entry t(lt::entry::list_t);
      for (const auto& url : tier) t.list().emplace_back(url);
      list.list().push_back(std::move(t));
    }
    meta["announce-list"] = std::move(list);
  }
  return meta;
}

}  // namespace

// The global trackers of one fetch: the candidates, the first batch and
// its split between libtorrent's announces and our own.
struct LibtorrentInspectorClient::TrackerPlan {
  const TrackerProtocolPolicy* policy = nullptr;
  bool strict = false;
  std::vector<std::string> candidates;
  int batch_size = 0;
  std::optional<InspectorBatch> first;
  InspectorBatchSplit split;
};

// The managed batches of one fetch: the next replaces the running one
// every batch interval until the candidates run out.
class LibtorrentInspectorClient::BatchRotation {
 public:
  using StartBatch = std::function<std::unique_ptr<InspectorManagedTrackerBatch>(const std::vector<std::string>&)>;

  BatchRotation(const TrackerPlan& plan, const TrackerTiers& magnet_tiers, Duration interval,
                std::shared_ptr<InspectorEvidenceRecord> evidence, StartBatch start)
      : plan_(plan),
        magnet_tiers_(magnet_tiers),
        interval_(interval),
        evidence_(std::move(evidence)),
        start_(std::move(start)),
        cursor_(plan.first ? plan.first->cursor : 0) {}

  // Starts the first batch and, when candidates are left, times the next.
  void StartFirst() {
    batch_ = start_(plan_.split.managed);
    if (plan_.first && cursor_ < plan_.candidates.size()) schedule();
  }
  // Whether a rotation is due, and when.
  bool Rotating() const { return rotating_; }
  std::chrono::steady_clock::time_point RotateAt() const { return rotate_at_; }

  // The rotation time came: the next batch, if any, takes over.
  void Rotate(const lt::torrent_handle& handle) {
    rotating_ = false;
    auto next = NextInspectorTrackerBatch(plan_.candidates, static_cast<long>(cursor_), plan_.batch_size);
    if (!next) return;
    Close();
    InspectorBatchSplit next_split = SplitInspectorGlobalTrackerBatch(next->urls);
    handle.replace_trackers(
        AnnounceEntries(BuildInspectorTrackerTiers(magnet_tiers_, next_split.engine, plan_.policy, plan_.strict)));
    batch_ = start_(next_split.managed);
    cursor_ = next->cursor;
    Debugf("[DEBUG][BT Metadata] 轮换全局 Tracker 批次: batch={} attempted={}/{} responsive={}", next->urls.size(),
           cursor_, plan_.candidates.size(), evidence_->Snapshot().size());
    if (cursor_ < plan_.candidates.size()) schedule();
  }

  void Close() {
    if (batch_) batch_->Close();
    batch_.reset();
  }

 private:
  void schedule() {
    rotating_ = true;
    rotate_at_ = std::chrono::steady_clock::now() + interval_;
  }

  const TrackerPlan& plan_;
  const TrackerTiers& magnet_tiers_;
  const Duration interval_;
  const std::shared_ptr<InspectorEvidenceRecord> evidence_;
  const StartBatch start_;
  size_t cursor_;
  std::unique_ptr<InspectorManagedTrackerBatch> batch_;
  // A flag beside the time: g++ sees an optional's time read as possibly
  // uninitialised.
  bool rotating_ = false;
  std::chrono::steady_clock::time_point rotate_at_{};
};

Result<std::string> LibtorrentInspectorClient::fetch(const ContextPtr& ctx, const std::string& magnet_uri) {
  auto held = holdHost();
  if (!held) return Fail(held.error());
  const auto [host, scope] = std::move(*held);
  lt::session_handle session = host->session();
  if (auto e = ctx->Err()) return Fail(e);
  // The torrent starts under the list as it stands now.
  host->SyncFilter();

  lt::error_code ec;
  lt::add_torrent_params atp = lt::parse_magnet_uri(magnet_uri, ec);
  if (ec) return Fail(NewErrorText(kErrInvalidMagnet, "fetch_metainfo", "", "", ec.message()));
  const TrackerTiers magnet_tiers = MagnetTiers(atp);
  const InspectedHashes hashes = InspectedHashesOf(atp.info_hashes);
  const TrackerPlan plan = planTrackers(magnet_tiers);
  SetTiers(atp, BuildInspectorTrackerTiers(magnet_tiers, plan.split.engine, plan.policy, plan.strict));
  evidence_->Reset(plan.candidates, hashes.texts);
  logDiscoveryStart(plan, magnet_tiers, atp, magnet_uri);
  MakeMetadataOnly(atp, plan.strict, cfg_.DataDir);

  auto added = addTorrent(session, std::move(atp));
  if (!added) return Fail(added.error());
  const lt::torrent_handle handle = *added;
  auto watch = NewInspectorWatch(handle, this, evidence_);
  const bool watched = host->AddWatch(watch);
  InspectorUnwatch unwatch{*host, watch};
  if (auto st = keepTorrent(session, handle, watched); !st) return Fail(st.error());
  active_.fetch_add(1);
  auto ctx_reg = ctx->OnCancel([watch] { watch->Notify(); });
  // The metadata may have come before the watch was in place.
  if (handle.status({}).has_metadata) watch->Set(&InspectorWatch::metadata);

  // Metadata sources, which libtorrent cannot fetch, and "x.pe" host names:
  // tried beside the discovery.
  const std::vector<std::string> sources = MagnetMetadataSourceURLs(magnet_uri);
  const std::vector<std::pair<std::string, uint16_t>> peer_hosts = MagnetPeerHostsToResolve(magnet_uri, plan.strict);
  TrackerNetwork network;
  if (!plan.candidates.empty() || !sources.empty() || !peer_hosts.empty()) {
    auto net = sideNetwork(scope);
    if (!net) return Fail(net.error());
    network = std::move(*net);
  }
  InspectorSideThreads side(Context::WithCancel(ctx));
  if (!sources.empty()) {
    side.sources = StartMetadataSourceFetch(side.ctx, sources, handle.info_hashes(), network, watch, limits_);
  }
  if (!peer_hosts.empty() && network.resolver) {
    side.resolving = StartPeerHostDialling(side.ctx, peer_hosts, network.resolver, handle, !cfg_.DisableUTP);
  }

  InspectorBatchTarget target;
  target.info_hash = hashes.announce;
  target.peer_id = peer_id_;
  target.port = session.listen_port();
  TorrentAnnounceSource peers_sink(session, handle, hashes.announce, peer_id_, false, !cfg_.DisableUTP);
  target.add_peers = [&peers_sink](std::vector<TrackerPeer> peers) { peers_sink.AddPeers(std::move(peers)); };
  BatchRotation rotation(plan, magnet_tiers, batch_interval_, evidence_, [&](const std::vector<std::string>& managed) {
    return InspectorManagedTrackerBatch::Start(ctx, managed, target, batch_interval_, evidence_, network,
                                               options_.limiter);
  });
  rotation.StartFirst();

  if (auto st = awaitMetadata(ctx, *watch, handle, rotation, *host); !st) return Fail(st.error());
  rotation.Close();

  // A metadata source's torrent carries its layers already.
  std::shared_ptr<lt::torrent_info> ti = SourcedTorrent(*watch);
  if (!ti) {
    auto layered = awaitLayers(ctx, *watch, handle, hashes.has_v2, *host);
    if (!layered) return Fail(layered.error());
    ti = std::move(*layered);
  }
  const lt::entry meta = InspectedMetainfo(*ti, magnet_tiers);
  lt::torrent_status s = handle.status({});
  Debugf("[DEBUG][BT Metadata] 元数据获取成功: public={} total_peers={} active_peers={}", cfg_.Public, s.list_peers,
         s.num_peers);
  std::string out;
  lt::bencode(std::back_inserter(out), meta);
  return out;
}

Result<std::pair<std::shared_ptr<InspectorSessionHost>, std::shared_ptr<TrackerNetworkScope>>>
LibtorrentInspectorClient::holdHost() {
  std::lock_guard lock(mu_);
  if (closed_ || !host_) return Fail(ClientClosedError());
  return std::pair{host_, scope_};
}

LibtorrentInspectorClient::TrackerPlan LibtorrentInspectorClient::planTrackers(const TrackerTiers& magnet_tiers) const {
  TrackerPlan plan;
  plan.policy = cfg_.TrackerProtocols ? &*cfg_.TrackerProtocols : nullptr;
  plan.strict = cfg_.Proxy.has_value();
  plan.candidates = ExcludeTrackerTierURLs(
      PrepareInspectorGlobalTrackerCandidates(cfg_.GlobalTrackers, plan.policy, plan.strict, shuffle_), magnet_tiers);
  plan.batch_size = cfg_.TrackerLimit > 0 ? std::min(cfg_.TrackerLimit, kInspectorMaxBatch) : 0;
  plan.first = NextInspectorTrackerBatch(plan.candidates, 0, plan.batch_size);
  plan.split = SplitInspectorGlobalTrackerBatch(plan.first ? plan.first->urls : std::vector<std::string>{});
  return plan;
}

void LibtorrentInspectorClient::logDiscoveryStart(const TrackerPlan& plan, const TrackerTiers& magnet_tiers,
                                                  const lt::add_torrent_params& atp,
                                                  const std::string& magnet_uri) const {
  size_t magnet_urls = 0;
  for (const auto& t : magnet_tiers) magnet_urls += t.size();
  Debugf(
      "[DEBUG][BT Metadata] 开始发现: public={} dht={} pex={} magnet_trackers={} global_candidates={} global_batch={} "
      "effective_trackers={} direct_peers={} metadata_sources={}",
      cfg_.Public, !cfg_.NoDHT && !plan.strict, !cfg_.DisablePEX && !plan.strict, magnet_urls, plan.candidates.size(),
      plan.first ? plan.first->urls.size() : 0, plan.split.managed.size() + atp.trackers.size(), atp.peers.size(),
      MetadataSourceCount(magnet_uri));
}

Result<lt::torrent_handle> LibtorrentInspectorClient::addTorrent(lt::session_handle& session,
                                                                lt::add_torrent_params atp) {
  lt::error_code ec;
  lt::torrent_handle handle = session.add_torrent(std::move(atp), ec);
  if (ec == lt::errors::duplicate_torrent) {
    return Fail(NewErrorText(kErrDuplicateInfoHash, "fetch_metainfo", "", "", "inspector client 中已存在相同 InfoHash"));
  }
  if (ec) {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ClientClosedError());
    return Fail(InspectionClientError("fetch_metainfo", Error::FromCode(ec, ec.message())));
  }
  return handle;
}

Status LibtorrentInspectorClient::keepTorrent(lt::session_handle& session, const lt::torrent_handle& handle,
                                              bool watched) {
  // A Close that ran meanwhile did not see this torrent: it goes now.
  std::lock_guard lock(mu_);
  if (closed_ || !watched) {
    session.remove_torrent(handle);
    return Fail(ClientClosedError());
  }
  handles_.push_back(handle);
  return Ok();
}

Result<TrackerNetwork> LibtorrentInspectorClient::sideNetwork(const std::shared_ptr<TrackerNetworkScope>& scope) const {
  auto net = BuildTrackerNetwork(scope, cfg_.Proxy);
  if (!net) return Fail(InspectionClientError("configure_metadata_tracker_network", net.error()));
  if (options_.tune_tracker_network) options_.tune_tracker_network(*net);
  return std::move(*net);
}

Status LibtorrentInspectorClient::awaitMetadata(const ContextPtr& ctx, InspectorWatch& watch,
                                                const lt::torrent_handle& handle, BatchRotation& rotation,
                                                InspectorSessionHost& host) const {
  for (;;) {
    std::unique_lock lock(watch.mu);
    auto ready = [&] {
      return watch.metadata || watch.sourced || watch.torrent_closed || watch.client_closed || ctx->Done();
    };
    if (rotation.Rotating()) {
      watch.cv.wait_until(lock, rotation.RotateAt(), ready);
    } else {
      watch.cv.wait(lock, ready);
    }
    if (watch.metadata || watch.sourced) return Ok();
    if (watch.client_closed) return Fail(ClientClosedError());
    if (watch.torrent_closed) return Fail(InspectedTorrentClosedError(host, ""));
    if (ctx->Done()) {
      lock.unlock();
      lt::torrent_status s = handle.status({});
      Debugf(
          "[DEBUG][BT Metadata] 发现结束: public={} result={} total_peers={} pending_peers={} active_peers={} "
          "half_open_peers={}",
          cfg_.Public, ctx->Err(), s.list_peers, s.connect_candidates, s.num_peers, s.num_connections - s.num_peers);
      return Fail(ctx->Err());
    }
    lock.unlock();
    rotation.Rotate(handle);
  }
}

Result<std::shared_ptr<lt::torrent_info>> LibtorrentInspectorClient::awaitLayers(const ContextPtr& ctx,
                                                                                 InspectorWatch& watch,
                                                                                 const lt::torrent_handle& handle,
                                                                                 bool magnet_has_v2,
                                                                                 InspectorSessionHost& host) const {
  auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(kLayerPollFirst);
  bool v2_reconnect_owed = !magnet_has_v2;
  for (;;) {
    if (auto e = ctx->Err()) return Fail(e);
    std::shared_ptr<lt::torrent_info> ti = handle.torrent_file_with_hashes();
    if (!ti || ti->info_section().empty()) {
      return Fail(NewErrorText(kErrInvalidMetainfo, "fetch_metainfo", "", "", "元数据已就绪但 info 字典为空"));
    }
    auto ready = InspectedLayersReady(*ti, limits_);
    if (!ready) return Fail(ready.error());
    if (*ready) return ti;
    if (v2_reconnect_owed && ti->info_hashes().has_v2()) {
      v2_reconnect_owed = false;
      const size_t peers = ReconnectUnderV2Hash(handle, !cfg_.DisableUTP);
      Debugf("[DEBUG][BT Metadata] 混合 torrent 的 magnet 只含 v1 InfoHash, 以 v2 InfoHash 重新连接以获取 Piece Layers: peers={}",
             peers);
    }
    std::unique_lock lock(watch.mu);
    auto ended = [&] { return watch.torrent_closed || watch.client_closed || ctx->Done(); };
    watch.cv.wait_for(lock, delay, ended);
    if (watch.client_closed) {
      return Fail(NewErrorText(kErrMetadataServiceClosed, "fetch_metainfo", "", "",
                               "等待 Piece Layers 时 " + std::string(kClientClosed)));
    }
    if (watch.torrent_closed) return Fail(InspectedTorrentClosedError(host, "等待 Piece Layers 时 "));
    if (ctx->Done()) return Fail(ctx->Err());
    delay = std::min(delay * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLayerPollMax));
  }
}

}  // namespace qorv::torrent

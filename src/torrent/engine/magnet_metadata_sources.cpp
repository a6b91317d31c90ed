/*
 * Turns a magnet's source links into a checked torrent_info over HTTP. MagnetMetadataSourceURLs
 * picks the usable links out of the magnet, and FetchMetainfoFromSources tries them in that order
 * through one client built for the call. Each answer must pass the status check, the project's
 * parser, libtorrent's parser and the info hash comparison; the first to pass ends the loop. A
 * failed source only leaves its error behind for the case that no later one succeeds.
 */
#include "torrent/engine/magnet_metadata_sources.h"

#include <set>

#include <fmt/format.h>

#include "config/download_config.h"
#include "network/client_factory.h"
#include "network/ip_blacklist.h"
#include "network/url.h"
#include "torrent/core/error.h"
#include "torrent/core/magnet.h"
#include "torrent/core/metainfo.h"

namespace qorv::torrent {

namespace {


std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isHTTPURL(std::string_view url) {
  auto u = network::ParseURL(url);
  return u && (u->Scheme == "http" || u->Scheme == "https") && !u->Host.empty();
}

// The tracker clients' client: certificates verified, OpenSSL's own hello,
// nothing from the environment, the strict proxy when there is one.
std::shared_ptr<network::Client> sourceClient(const TrackerNetwork& net, network::IPBlacklist* blacklist) {
  config::DownloadConfig cfg;
  cfg.TLSFingerprint = "golang";
  cfg.ValidateCertificate = true;
  cfg.NetworkProtocol = "auto";
  if (net.proxy) {
    cfg.ProxyType = config::ProxyType::kSOCKS5;
    cfg.ProxyAddress = net.proxy->host.find(':') != std::string::npos ? "[" + net.proxy->host + "]" : net.proxy->host;
    cfg.ProxyPort = net.proxy->port;
    cfg.ProxyUsername = net.proxy->username;
    cfg.ProxyPassword = net.proxy->password;
  }
  network::ClientOptions opts;
  opts.resolver = net.resolver;
  // A failing source stays out of the downloads' blacklist.
  opts.blacklist = blacklist;
  opts.max_idle_conns = 1;
  opts.max_idle_conns_per_host = 1;
  opts.getenv = [](const std::string&) { return std::string(); };
  return network::NewClient(cfg, "", {}, opts);
}


Result<std::shared_ptr<lt::torrent_info>> fetchOne(const ContextPtr& ctx, network::Client& client, const std::string& url,
                                                   const lt::info_hash_t& want, MetadataLimits limits) {
  auto u = network::ParseURL(url);
  if (!u) return Fail(u.error());
  network::Request req;
  req.Method = "GET";
  req.Url = *u;
  req.Ctx = ctx;
  auto resp = client.Do(std::move(req));
  if (!resp) return Fail(resp.error());
  // The body is read, up to the cap, and closed before any result is judged, so a read error and a
  // bad status both leave with the response closed. A read error is reported ahead of the status.
  auto body = network::ReadUpTo(*resp->Body, static_cast<size_t>(limits.MaxMetainfoBytes));
  (void)resp->Body->Close();
  if (!body) return Fail(body.error());
  if (resp->StatusCode != 200) return Fail(Errorf("元数据源返回 {}", resp->Status));
  // The project's own checks first (limits, structure), then libtorrent's.
  auto parsed = ParseTorrentBytes(*body, limits);
  if (!parsed) return Fail(parsed.error());
  lt::error_code ec;
  auto ti = std::make_shared<lt::torrent_info>(lt::span<char const>(body->data(), static_cast<long>(body->size())), ec,
                                               lt::from_span);
  if (ec) return Fail(NewErrorText(kErrInvalidMetainfo, "fetch_metainfo", "", "", ec.message()));
  const lt::info_hash_t got = ti->info_hashes();
  // Only the hashes the magnet carries are compared. A magnet with just a v1 hash accepts a hybrid
  // torrent whose v1 hash matches, and one with both hashes needs both to match.
  if ((want.has_v1() && got.v1 != want.v1) || (want.has_v2() && got.v2 != want.v2)) {
    return Fail(NewErrorText(kErrInvalidMetainfo, "fetch_metainfo", "", "", "元数据源的 InfoHash 与 magnet 不一致"));
  }
  return ti;
}

}  // namespace

std::vector<std::string> MagnetMetadataSourceURLs(const std::string& magnet_uri) {
  std::vector<std::string> out;
  auto link = ParseMagnetLink(magnet_uri);
  if (!link) return out;
  std::set<std::string> seen;
  // The outer loop runs over the keys, so an exact source comes before an acceptable one wherever
  // they stand in the link.
  for (const char* key : {"xs", "as"}) {
    auto it = link->Params.find(key);
    if (it == link->Params.end()) continue;
    for (const auto& v : it->second) {
      std::string url(trimmed(v));
      // The insert comes last in the chain, so only URLs that passed the other tests enter the
      // set. Duplicates are found by exact text after trimming: two spellings of one address count
      // as two sources.
      if (url.empty() || !isHTTPURL(url) || !seen.insert(url).second) continue;
      out.push_back(std::move(url));
    }
  }
  return out;
}

Result<std::shared_ptr<lt::torrent_info>> FetchMetainfoFromSources(const ContextPtr& ctx,
                                                                  const std::vector<std::string>& urls,
                                                                  const lt::info_hash_t& want,
                                                                  const TrackerNetwork& net, MetadataLimits limits) {
  limits = NormalizeMetadataLimits(limits);
  if (urls.empty()) return Fail(Error::New("没有可用的元数据源"));
  network::IPBlacklist blacklist;  // outlives client, whose dialer points at it
  auto client = sourceClient(net, &blacklist);
  Error last;
  for (const auto& url : urls) {
    // Checked before each source, so an ended context stops the loop with its own error instead of
    // running through the remaining URLs and reporting the last one's failure.
    if (auto e = ctx->Err()) return Fail(e);
    auto ti = fetchOne(ctx, *client, url, want, limits);
    if (ti) {
      client->CloseIdleConnections();
      return ti;
    }
    last = ti.error();
  }
  client->CloseIdleConnections();
  return Fail(last);
}

}  // namespace qorv::torrent

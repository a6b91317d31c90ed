#include "manager/screenshot_client.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/json.h"
#include "base/quote.h"
#include "config/download_config.h"
#include "network/client_factory.h"
#include "torrent/core/magnet.h"

namespace qorv::manager {

const Error ErrScreenshotInfoHashRequired = Error::New("请先输入磁力链，或读取 Torrent 元数据后再获取内容封面");

namespace {

constexpr std::string_view kV1MagnetPrefix = "magnet:?xt=urn:btih:";
constexpr std::string_view kV2MagnetPrefix = "magnet:?xt=urn:btmh:1220";

// The transfer engine's transport with its own pool; certificates are
// verified, since the answer decides which images the page loads.
std::shared_ptr<network::RoundTripper> defaultTransport() {
  class EngineTransport final : public network::RoundTripper {
   public:
    EngineTransport() {
      config::DownloadConfig cfg = config::DefaultConfig();
      cfg.ValidateCertificate = true;
      cfg.TLSFingerprint = "golang";
      cfg.ProxyType = config::ProxyType::kNone;
      client_ = network::NewClient(cfg, "", {});
    }
    Result<network::Response> RoundTrip(const network::Request& req) override {
      return client_->Transport().RoundTrip(req);
    }
    void CloseIdleConnections() override { client_->CloseIdleConnections(); }

   private:
    std::shared_ptr<network::Client> client_;
  };
  return std::make_shared<EngineTransport>();
}

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

Result<std::string> readBounded(network::BodyReader& body, size_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto r = body.Read(buf);
    out.append(buf, r.n);
    if (out.size() > limit) return Fail(Error::New("Whatslink 响应超过 1 MiB 限制"));
    if (r.err) {
      if (r.err.Is(network::ErrEOF)) return out;
      return Fail(Wrapf("读取 Whatslink 响应失败: {}", r.err));
    }
  }
}

struct Reply {
  std::string error;
  std::vector<std::string> screenshots;
};

Result<Reply> decodeReply(std::string_view body) {
  auto doc = ParseJson(body);
  if (!doc) return Fail(Wrapf("解析 Whatslink 响应失败: {}", doc.error()));
  Reply r;
  if (doc->is_null()) return r;
  auto bad = [](std::string_view what) { return Fail(Wrapf("解析 Whatslink 响应失败: {}", Error::New(std::string(what)))); };
  if (!doc->is_object()) return bad("reply is not an object");
  if (auto e = doc->find("error"); e != doc->end() && !e->is_null()) {
    if (!e->is_string()) return bad("error is not a string");
    r.error = e->get<std::string>();
  }
  if (auto list = doc->find("screenshots"); list != doc->end() && !list->is_null()) {
    if (!list->is_array()) return bad("screenshots is not a list");
    for (const auto& item : *list) {
      if (item.is_null()) continue;
      if (!item.is_object()) return bad("a screenshot is not an object");
      auto s = item.find("screenshot");
      if (s == item.end() || s->is_null()) continue;
      if (!s->is_string()) return bad("screenshot is not a string");
      r.screenshots.push_back(s->get<std::string>());
    }
  }
  return r;
}

}  // namespace

ScreenshotClient::ScreenshotClient(ScreenshotClientOptions options)
    : transport_(options.transport ? std::move(options.transport) : defaultTransport()),
      endpoint_(TrimSpace(options.endpoint)),
      cache_ttl_(options.cache_ttl > Duration{0} ? options.cache_ttl : Duration(kDefaultScreenshotCacheTTL)),
      clock_(options.clock ? std::move(options.clock) : RealClock()) {
  if (endpoint_.empty()) endpoint_ = kDefaultScreenshotEndpoint;
  auto url = network::ParseURL(endpoint_);
  service_host_ = ToLowerASCII(url ? url->Hostname() : network::ParseURL(kDefaultScreenshotEndpoint)->Hostname());
}

Result<std::vector<std::string>> ScreenshotClient::Screenshots(const ContextPtr& ctx, std::string_view info_hash) {
  std::string hash = ToLowerASCII(TrimSpace(info_hash));
  if ((hash.size() != 40 && hash.size() != 64) || !isHex(hash)) {
    return Fail(Error::New("Whatslink 查询缺少有效 InfoHash"));
  }
  if (auto hit = cached(hash)) return *hit;
  auto screenshots = query(ctx, hash);
  if (!screenshots) return screenshots;
  store(hash, *screenshots);
  return screenshots;
}

Result<std::vector<std::string>> ScreenshotClient::query(const ContextPtr& ctx, const std::string& hash) const {
  std::string magnet = std::string(hash.size() == 64 ? kV2MagnetPrefix : kV1MagnetPrefix) + hash;
  auto endpoint = network::ParseURL(endpoint_);
  if (!endpoint) return Fail(Wrapf("Whatslink API 地址无效: {}", endpoint.error()));
  auto params = torrent::ParseQuery(endpoint->RawQuery);
  if (!params) return Fail(Wrapf("Whatslink API 地址无效: {}", params.error()));
  (*params)["url"] = {magnet};
  endpoint->RawQuery = torrent::EncodeQuery(*params);

  ContextPtr query_ctx = Context::WithTimeout(ctx ? ctx : Context::Background(), kScreenshotQueryTimeout);
  auto req = network::NewRequest(query_ctx, "GET", endpoint->String());
  if (!req) return Fail(Wrapf("创建 Whatslink 请求失败: {}", req.error()));
  req->Headers.Set("Accept", "application/json");
  req->Headers.Set("User-Agent", kScreenshotUserAgent);

  auto resp = transport_->RoundTrip(*req);
  if (!resp) return Fail(Wrapf("访问 {} 失败: {}", service_host_, resp.error()));
  auto body = readBounded(*resp->Body, kMaxScreenshotReplyBytes);
  (void)resp->Body->Close();
  if (!body) return Fail(body.error());
  // Decoded before the status is looked at: an error page that is not JSON
  // is reported as such.
  auto reply = decodeReply(*body);
  if (!reply) return Fail(reply.error());
  std::string service_error(TrimSpace(reply->error));
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    return Fail(Errorf("Whatslink API 请求失败: {}", service_error.empty() ? resp->Status : service_error));
  }
  if (!service_error.empty()) return Fail(Errorf("Whatslink API 查询失败: {}", service_error));

  std::vector<std::string> out;
  for (const auto& raw : reply->screenshots) {
    std::string url(TrimSpace(raw));
    if (!allowedImageURL(url) || std::find(out.begin(), out.end(), url) != out.end()) continue;
    out.push_back(std::move(url));
  }
  return out;
}

bool ScreenshotClient::allowedImageURL(std::string_view text) const {
  auto url = network::ParseURL(text);
  if (!url || url->Scheme != "https" || url->HasUser) return false;
  std::string host = ToLowerASCII(url->Hostname());
  return host == service_host_ || (host.size() > service_host_.size() && host.ends_with(service_host_) &&
                                   host[host.size() - service_host_.size() - 1] == '.');
}

std::optional<std::vector<std::string>> ScreenshotClient::cached(const std::string& hash) {
  std::lock_guard lock(mu_);
  auto it = cache_.find(hash);
  if (it == cache_.end()) return std::nullopt;
  if (it->second.expires_at > clock_->Mono()) return it->second.screenshots;
  cache_.erase(it);
  return std::nullopt;
}

void ScreenshotClient::store(const std::string& hash, const std::vector<std::string>& screenshots) {
  std::lock_guard lock(mu_);
  const SteadyTime now = clock_->Mono();
  if (cache_.size() >= kMaxScreenshotCacheEntries) {
    auto earliest = cache_.end();
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (it->second.expires_at <= now) {
        it = cache_.erase(it);
        continue;
      }
      if (earliest == cache_.end() || it->second.expires_at < earliest->second.expires_at) earliest = it;
      ++it;
    }
    if (cache_.size() >= kMaxScreenshotCacheEntries && earliest != cache_.end()) cache_.erase(earliest);
  }
  cache_.insert_or_assign(hash, CacheEntry{screenshots, now + cache_ttl_});
}

Result<std::string> NormalizeScreenshotInfoHash(std::string_view input) {
  std::string_view text = TrimSpace(input);
  std::string magnet;
  if (text.size() == 32 || text.size() == 40) {
    magnet = std::string(kV1MagnetPrefix) + std::string(text);
  } else if (text.size() == 64) {
    magnet = std::string(kV2MagnetPrefix) + std::string(text);
  } else {
    return Fail(Wrapf("{}：InfoHash 格式无效", ErrScreenshotInfoHashRequired));
  }
  auto parsed = torrent::ParseMagnet(magnet);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->InfoHashV1.empty()) return parsed->InfoHashV1;
  if (!parsed->InfoHashV2.empty()) return parsed->InfoHashV2;
  return Fail(Wrapf("{}：资源缺少可用 InfoHash", ErrScreenshotInfoHashRequired));
}

Result<std::vector<std::string>> GetScreenshots(ScreenshotClient* client, std::string_view input,
                                                const ContextPtr& parent) {
  auto hash = NormalizeScreenshotInfoHash(input);
  if (!hash) return Fail(hash.error());
  std::unique_ptr<ScreenshotClient> own;
  if (client == nullptr) {
    own = std::make_unique<ScreenshotClient>();
    client = own.get();
  }
  return client->Screenshots(Context::WithTimeout(parent ? parent : Context::Background(), kScreenshotCallTimeout),
                             *hash);
}

}  // namespace qorv::manager

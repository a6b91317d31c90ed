// Downloading one tracker list with the transfer engine's HTTP client.

#include <fmt/format.h>

#include "base/quote.h"
#include "config/download_config.h"
#include "manager/tracker_subscriptions.h"
#include "network/http_client.h"

namespace qorv::manager {
namespace {

// Takes the place of the engine's FTP transport: a list (or a redirect of
// one) is fetched over http or https only.
class RefusingTransport final : public network::RoundTripper {
 public:
  Result<network::Response> RoundTrip(const network::Request& req) override {
    return Fail(Errorf("订阅地址只支持 http 或 https: {}", Quote(req.Url.Scheme)));
  }
};

bool isWebScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The client names the request's whole URL in a transport failure; a list's
// path and query may hold an access key, and failures are logged, so only
// the host is named and the underlying cause kept.
Error transportError(const Error& err, const network::URL& url) {
  Error cause = err.Causes().empty() ? Error::New("request failed") : err.Causes().front();
  return Wrapf("GET {}: {}", url.Hostname(), cause);
}

// Reads at most `limit` bytes of the body; one byte more fails.
Result<std::string> readBounded(network::BodyReader& body, size_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto r = body.Read(buf);
    out.append(buf, r.n);
    if (out.size() > limit) return Fail(Errorf("订阅内容超过 {} 字节", limit));
    if (r.err) {
      if (r.err.Is(network::ErrEOF)) return out;
      return Fail(r.err);
    }
  }
}

// The request options of a list download: certificates verified, the
// standard TLS hello, and in strict mode the SOCKS5 proxy (which resolves
// the names it is given, so no lookup happens here).
config::DownloadConfig fetchConfig(const std::optional<torrent::SOCKS5Proxy>& proxy) {
  config::DownloadConfig cfg = config::DefaultConfig();
  cfg.ValidateCertificate = true;
  cfg.TLSFingerprint = "golang";
  cfg.ProxyType = config::ProxyType::kNone;
  if (proxy) {
    cfg.ProxyType = config::ProxyType::kSOCKS5;
    cfg.ProxyAddress = proxy->host;
    cfg.ProxyPort = proxy->port;
    cfg.ProxyUsername = proxy->username;
    cfg.ProxyPassword = proxy->password;
  }
  return cfg;
}

}  // namespace

Result<std::vector<std::string>> FetchTrackerSubscription(
    const ContextPtr& ctx, std::string_view source, const std::optional<torrent::SOCKS5ProxyConfig>& proxy,
    const network::ClientOptions& options) {
  ContextPtr call_ctx = Context::WithTimeout(ctx ? ctx : Context::Background(), kSubscriptionFetchTimeout);
  auto req = network::NewRequest(call_ctx, "GET", TrimSpace(source));
  if (!req) return Fail(req.error());
  if (!isWebScheme(req->Url.Scheme)) return Fail(Errorf("订阅地址只支持 http 或 https: {}", Quote(req->Url.Scheme)));
  req->Headers.Set("User-Agent", kSubscriptionUserAgent);

  std::optional<torrent::SOCKS5Proxy> socks;
  network::ClientOptions client_options = options;
  if (proxy) {
    auto p = torrent::NewSOCKS5Proxy(proxy);
    if (!p) return Fail(p.error());
    socks = std::move(*p);
    // Strict mode: an address the engine cannot use must fail, never fall
    // back to a proxy of the environment.
    client_options.getenv = [](const std::string&) { return std::string(); };
  }
  auto client = network::NewClient(fetchConfig(socks), "", {}, client_options);
  client->RegisterProtocol("ftp", std::make_shared<RefusingTransport>());

  const network::URL url = req->Url;
  auto resp = client->Do(std::move(*req));
  if (!resp) {
    client->CloseIdleConnections();
    return Fail(transportError(resp.error(), url));
  }
  auto close = [&] {
    (void)resp->Body->Close();
    client->CloseIdleConnections();
  };
  if (resp->StatusCode != 200) {
    close();
    return Fail(Errorf("订阅返回 HTTP {}", resp->StatusCode));
  }
  auto body = readBounded(*resp->Body, kMaxSubscriptionBodyBytes);
  close();
  if (!body) return Fail(body.error());
  auto trackers = ParseTrackerSubscription(*body);
  if (trackers.empty()) return Fail(Error::New("订阅内容没有有效 Tracker"));
  return trackers;
}

}  // namespace qorv::manager

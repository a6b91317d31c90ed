// The probe loop: up to kMaxProbeAttempts attempts, each on a client that
// skips every address an earlier attempt used, sharing one cookie jar.

#include "downloader/probe.h"

#include <iterator>
#include <mutex>

#include "base/duration_text.h"
#include "base/logger.h"
#include "base/quote.h"
#include "downloader/content_encoding.h"
#include "downloader/probe_attempt.h"
#include "downloader/retry.h"
#include "network/cookie_jar.h"
#include "network/ip_blacklist.h"
#include "network/transfer_errors.h"
#include "network/url.h"

namespace qorv::downloader {
namespace {

// The remote IP of the last connection an attempt obtained. Written by the
// transport's callback, which runs on the probing thread; locked anyway, as
// a transport may report from a helper thread.
class IPTrace {
 public:
  void Record(const network::GotConnInfo& info) {
    std::string ip = info.RemoteAddress;
    if (auto hp = network::SplitHostPort(info.RemoteAddress)) ip = hp->first;
    std::lock_guard lock(mu_);
    ip_ = std::move(ip);
  }
  std::string IP() const {
    std::lock_guard lock(mu_);
    return ip_;
  }

 private:
  mutable std::mutex mu_;
  std::string ip_;  // guarded by mu_
};

std::string cookieList(const network::CookieJar& jar, const network::URL& url) {
  std::string out;
  for (const auto& c : jar.Cookies(url)) {
    if (!out.empty()) out += "; ";
    out += c.Name + "=" + c.Value;
  }
  return out;
}

FileMetadata buildMetadata(const ProbeAttemptResult& attempt, const std::string& ip, const network::CookieJar& jar,
                           std::string_view probe_url) {
  const auto& resp = attempt.Resp;
  FileMetadata m;
  m.FileName = attempt.Name.Name.empty() ? std::string(kDefaultProbeFileName) : attempt.Name.Name;
  m.ContentLength = attempt.Size;
  m.Resumable = attempt.Resumable;
  m.ResolvedIP = ip;
  m.FinalURL = resp.Req.Url.String();
  m.ETag = resp.Headers.Get("ETag");
  m.LastModified = resp.Headers.Get("Last-Modified");
  m.ContentEncoding = NormalizeContentEncoding(resp.Headers.Get("Content-Encoding"));
  m.RedirectCookies = cookieList(jar, resp.Req.Url);
  // A compressed body has no stable byte offsets to resume at.
  if (IsForcedCompressedEncoding(m.ContentEncoding)) {
    m.Resumable = false;
    logForcedContentEncoding(m.ContentEncoding, probe_url);
  }
  return m;
}

}  // namespace

Json ToJson(const FileMetadata& m) {
  Json j = Json::object();
  j["file_name"] = m.FileName;
  j["content_length"] = m.ContentLength;
  j["resumable"] = m.Resumable;
  j["resolved_ip"] = m.ResolvedIP;
  j["final_url"] = m.FinalURL;
  j["redirect_cookies"] = m.RedirectCookies;
  j["etag"] = m.ETag;
  j["last_modified"] = m.LastModified;
  j["content_encoding"] = m.ContentEncoding;
  return j;
}

void DecodeValue(const Json& j, FileMetadata& out, DecodeErrors& errs, std::string_view key) {
  if (j.is_null()) return;
  if (!j.is_object()) {
    errs.Add(key, "object", j);
    return;
  }
  ReadField(j, "file_name", out.FileName, errs);
  ReadField(j, "content_length", out.ContentLength, errs);
  ReadField(j, "resumable", out.Resumable, errs);
  ReadField(j, "resolved_ip", out.ResolvedIP, errs);
  ReadField(j, "final_url", out.FinalURL, errs);
  ReadField(j, "redirect_cookies", out.RedirectCookies, errs);
  ReadField(j, "etag", out.ETag, errs);
  ReadField(j, "last_modified", out.LastModified, errs);
  ReadField(j, "content_encoding", out.ContentEncoding, errs);
}

bool excludeProbeIP(network::IPSet& set, std::string_view ip) {
  std::string key(TrimSpace(ip));
  if (key.empty()) return false;
  return set.insert(std::move(key)).second;
}

Error newProbeAttemptsError(const std::vector<probeAttemptFailure>& failures, const Error& last) {
  if (failures.empty()) return last;
  std::string items;
  for (const auto& f : failures) {
    if (!items.empty()) items += "；";
    std::string ip(TrimSpace(f.IP));
    items += fmt::format("{}: {}", ip.empty() ? "未知 IP" : ip, f.Err ? f.Err.Message() : "未知错误");
  }
  return Errorf("候选 IP 探测均失败（已尝试 {} 个）: {}", failures.size(), items);
}

void logForcedContentEncoding(std::string_view coding, std::string_view url) {
  // A URL may carry a password (ftp://user:pass@host/): log it masked.
  Logf("[Warn] 触发服务端强制压缩，启动透明解压/降级逻辑: encoding={}, url={}", coding, LogURL(url));
}

Result<FileMetadata> doProbeWithClientFactory(const ContextPtr& ctx_in, std::string_view url,
                                              const config::DownloadConfig* cfg_in,
                                              const ProbeClientFactory& factory_in) {
  const ContextPtr ctx = ctx_in ? ctx_in : Context::Background();
  const config::DownloadConfig cfg = cfg_in ? *cfg_in : config::DefaultConfig();
  // A first attempt reuses the connection an earlier probe to the server
  // left open; one that must avoid addresses gets a client of its own.
  const ProbeClientFactory factory =
      factory_in ? factory_in : ProbeClientFactory([](const config::DownloadConfig& c, const network::IPSet& excluded) {
        return excluded.empty() ? network::NewClientSharingConnections(c) : network::NewClientWithExcludedIPs(c, excluded);
      });
  // One jar for the whole probe: cookies set by redirects and by earlier
  // attempts accumulate.
  auto jar = std::make_shared<network::MemoryCookieJar>();
  network::IPSet excluded;
  std::vector<probeAttemptFailure> failures;
  // Retries of failed attempts stop once the probe has run for the task's
  // read time-out, so a server that stalls every connection fails the add
  // in bounded time.
  const SteadyTime retry_until = RealClock()->Mono() + network::BodyReadTimeout(cfg);
  size_t retries = 0;

  for (int attempt = 1; attempt <= kMaxProbeAttempts; ++attempt) {
    if (ctx->Done()) return Fail(ctx->Err());
    auto client = factory(cfg, excluded);
    client->SetCookieJar(jar);
    auto ip_trace = std::make_shared<IPTrace>();
    auto trace = std::make_shared<network::ConnTrace>();
    trace->GotConn = [ip_trace](const network::GotConnInfo& info) { ip_trace->Record(info); };

    auto result = probeWithFallback(ctx, *client, url, cfg, trace);
    std::string ip = ip_trace->IP();
    if (!result) {
      Error err = result.error();
      if (ctx->Done()) return Fail(ctx->Err());
      if (ip.empty()) ip = network::RemoteIPFromError(err);
      if (retries < std::size(kProbeRetryDelays) && isRetryable(err) && !err.Is(network::ErrNoUntriedCandidateIP) &&
          RealClock()->Mono() + kProbeRetryDelays[retries] < retry_until) {
        // One bad connection: the same attempt again, on the same addresses.
        const Duration delay = kProbeRetryDelays[retries++];
        blacklistRemoteIPOnFailure(ip, err);
        Logf("[Probe] IP {} 探测请求失败，{} 后重试: {}", ip, DurationText(delay), err);
        if (!RealClock()->Sleep(ctx, delay)) return Fail(ctx->Err());
        --attempt;
        continue;
      }
      // Every address is used up: what the earlier attempts said is the answer.
      if (err.Is(network::ErrNoUntriedCandidateIP) && !failures.empty()) return Fail(newProbeAttemptsError(failures, err));
      failures.push_back({ip, err});
      blacklistRemoteIPOnFailure(ip, err);
      if (attempt == kMaxProbeAttempts || !excludeProbeIP(excluded, ip)) return Fail(newProbeAttemptsError(failures, err));
      Logf("[Probe] IP {} 探测请求失败，切换其他候选 IP: {}", ip, err);
      continue;
    }

    auto& resp = result->Resp;
    if (resp.StatusCode >= 400) {
      Error err = Errorf("服务端返回状态 {}", resp.Status);
      if (resp.Body) (void)resp.Body->Close();
      failures.push_back({ip, err});
      bool added = excludeProbeIP(excluded, ip);
      if (added) network::GetBlacklist().Add(TrimSpace(ip));
      if (attempt == kMaxProbeAttempts || !added) return Fail(newProbeAttemptsError(failures, err));
      Logf("[Probe] IP {} 返回失败状态 {}，切换其他候选 IP", ip, resp.Status);
      continue;
    }

    FileMetadata meta = buildMetadata(*result, ip, *jar, url);
    if (resp.Body) (void)resp.Body->Close();
    return meta;
  }
  return Fail(newProbeAttemptsError(failures, Error()));  // not reached: the loop returns on its last attempt
}

Result<FileMetadata> doProbeWithClientFactory(std::string_view url, const config::DownloadConfig* cfg,
                                              const ProbeClientFactory& factory) {
  return doProbeWithClientFactory(Context::Background(), url, cfg, factory);
}

Result<FileMetadata> Probe(const ContextPtr& ctx, std::string_view url, const config::DownloadConfig* cfg) {
  return doProbeWithClientFactory(ctx, url, cfg, nullptr);
}

Result<FileMetadata> ProbeOnly(const ContextPtr& ctx, std::string_view url, const config::DownloadConfig* cfg) {
  return doProbeWithClientFactory(ctx, url, cfg, nullptr);
}

Result<FileMetadata> Probe(std::string_view url, const config::DownloadConfig* cfg) {
  return Probe(Context::Background(), url, cfg);
}

Result<FileMetadata> ProbeOnly(std::string_view url, const config::DownloadConfig* cfg) {
  return ProbeOnly(Context::Background(), url, cfg);
}

}  // namespace qorv::downloader

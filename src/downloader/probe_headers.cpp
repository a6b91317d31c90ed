#include "downloader/probe_headers.h"

#include <array>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "base/quote.h"

namespace qorv::downloader {
namespace {

constexpr std::string_view kAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8";

// Headers the engine sets itself; a user header may not replace them.
constexpr std::array<std::string_view, 7> kControlledHeaders = {
    "Host", "Range", "Trailer", "If-Range", "Content-Length", "Accept-Encoding", "Transfer-Encoding",
};

std::string withoutLineBreaks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

void setUserHeader(network::Request& req, std::string_view name, std::string_view value) {
  std::string key = network::CanonicalHeaderKey(TrimSpace(name));
  if (key.empty()) return;
  for (auto controlled : kControlledHeaders) {
    if (key == controlled) {
      Debugf("[DEBUG][Headers] 忽略用户自定义的受控请求头: {}", key);
      return;
    }
  }
  req.Headers.Set(key, value);
}

void setRawHeaders(network::Request& req, std::string_view raw) {
  while (!raw.empty()) {
    std::string_view line = raw.substr(0, raw.find('\n'));
    raw.remove_prefix(std::min(raw.size(), line.size() + 1));
    line = TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view name = TrimSpace(line.substr(0, colon));
    if (name.empty()) continue;
    setUserHeader(req, name, withoutLineBreaks(TrimSpace(line.substr(colon + 1))));
  }
}

}  // namespace

void setProbeRequestHeaders(network::Request& req, const config::DownloadConfig& cfg) {
  req.Headers.Set("Accept", kAccept);
  req.Headers.Set("Connection", "keep-alive");
  // An empty value suppresses the client's own default User-Agent line.
  if (cfg.NoUserAgent) req.Headers.Set("User-Agent", "");
  else if (!cfg.UserAgent.empty()) req.Headers.Set("User-Agent", cfg.UserAgent);
  if (!cfg.Referer.empty() && !ToLowerASCII(req.Url.Scheme).starts_with("ftp")) {
    if (auto ref = withoutLineBreaks(TrimSpace(cfg.Referer)); !ref.empty()) req.Headers.Set("Referer", ref);
  }
  if (!cfg.Cookie.empty()) req.Headers.Set("Cookie", cfg.Cookie);
  for (const auto& [name, value] : cfg.Headers) setUserHeader(req, name, value);
  setRawHeaders(req, cfg.RawHeaders);
  // Last, so no user header can ask for a compressed body.
  req.Headers.Set("Accept-Encoding", "identity");
}

}  // namespace qorv::downloader

#include "config/download_config.h"

#include "base/quote.h"

namespace qorv::config {

DownloadConfig DefaultConfig() {
  DownloadConfig c;
  c.UserAgent = "Ondrel Download Manager/1.0";
  c.TLSFingerprint = "chrome";
  c.ValidateCertificate = true;
  c.ConnectionTimeout = std::chrono::seconds(10);
  c.ReadTimeout = std::chrono::seconds(30);
  c.BufferSize = 65536;
  c.NetworkProtocol = "auto";
  c.ThreadCount = 8;
  c.SmartChunking = true;
  c.HedgedRequestEnabled = true;
  c.FTPPassiveMode = true;
  return c;
}

Json ToJson(const DownloadConfig& c) {
  Json j = Json::object();
  j["file_name"] = c.FileName;
  j["url"] = c.URL;
  j["user_agent"] = c.UserAgent;
  j["no_user_agent"] = c.NoUserAgent;
  j["referer"] = c.Referer;
  j["cookie"] = c.Cookie;
  j["headers"] = MapToJson(c.Headers);
  j["raw_headers"] = c.RawHeaders;
  j["tls_fingerprint"] = c.TLSFingerprint;
  j["validate_certificate"] = c.ValidateCertificate;
  j["connection_timeout"] = static_cast<int64_t>(c.ConnectionTimeout.count());
  j["read_timeout"] = static_cast<int64_t>(c.ReadTimeout.count());
  j["buffer_size"] = c.BufferSize;
  j["network_protocol"] = c.NetworkProtocol;
  j["target_ip"] = c.TargetIP;
  j["thread_count"] = c.ThreadCount;
  j["smart_chunking"] = c.SmartChunking;
  j["hedged_request_enabled"] = c.HedgedRequestEnabled;
  j["speed_limit"] = c.SpeedLimit;
  j["disk_cache_size"] = c.DiskCacheSize;
  j["proxy_type"] = static_cast<int>(c.ProxyType);
  j["proxy_address"] = c.ProxyAddress;
  j["proxy_port"] = c.ProxyPort;
  j["proxy_username"] = c.ProxyUsername;
  j["proxy_password"] = c.ProxyPassword;
  j["ftp_username"] = c.FTPUsername;
  j["ftp_password"] = c.FTPPassword;
  j["ftp_passive_mode"] = c.FTPPassiveMode;
  return j;
}

void DecodeValue(const Json& j, ProxyType& out, DecodeErrors& errs, std::string_view key) {
  int64_t v = static_cast<int64_t>(out);
  DecodeValue(j, v, errs, key);
  out = static_cast<ProxyType>(v);
}

namespace {
void decodeDuration(const Json& obj, std::string_view key, std::chrono::nanoseconds& out,
                    DecodeErrors& errs) {
  int64_t ns = out.count();
  ReadField(obj, key, ns, errs);
  out = std::chrono::nanoseconds(ns);
}
}  // namespace

void DecodeValue(const Json& j, DownloadConfig& c, DecodeErrors& errs, std::string_view key) {
  if (j.is_null()) return;
  if (!j.is_object()) return errs.Add(key.empty() ? "DownloadConfig" : key, "DownloadConfig", j);
  ReadField(j, "file_name", c.FileName, errs);
  ReadField(j, "url", c.URL, errs);
  ReadField(j, "user_agent", c.UserAgent, errs);
  ReadField(j, "no_user_agent", c.NoUserAgent, errs);
  ReadField(j, "referer", c.Referer, errs);
  ReadField(j, "cookie", c.Cookie, errs);
  ReadField(j, "headers", c.Headers, errs);
  ReadField(j, "raw_headers", c.RawHeaders, errs);
  ReadField(j, "tls_fingerprint", c.TLSFingerprint, errs);
  ReadField(j, "validate_certificate", c.ValidateCertificate, errs);
  decodeDuration(j, "connection_timeout", c.ConnectionTimeout, errs);
  decodeDuration(j, "read_timeout", c.ReadTimeout, errs);
  ReadField(j, "buffer_size", c.BufferSize, errs);
  ReadField(j, "network_protocol", c.NetworkProtocol, errs);
  ReadField(j, "target_ip", c.TargetIP, errs);
  ReadField(j, "thread_count", c.ThreadCount, errs);
  ReadField(j, "smart_chunking", c.SmartChunking, errs);
  ReadField(j, "hedged_request_enabled", c.HedgedRequestEnabled, errs);
  ReadField(j, "speed_limit", c.SpeedLimit, errs);
  ReadField(j, "disk_cache_size", c.DiskCacheSize, errs);
  ReadField(j, "proxy_type", c.ProxyType, errs);
  ReadField(j, "proxy_address", c.ProxyAddress, errs);
  ReadField(j, "proxy_port", c.ProxyPort, errs);
  ReadField(j, "proxy_username", c.ProxyUsername, errs);
  ReadField(j, "proxy_password", c.ProxyPassword, errs);
  ReadField(j, "ftp_username", c.FTPUsername, errs);
  ReadField(j, "ftp_password", c.FTPPassword, errs);
  ReadField(j, "ftp_passive_mode", c.FTPPassiveMode, errs);
}

std::string NormalizeTLSFingerprint(std::string_view name) {
  std::string n = ToLowerASCII(TrimSpace(name));
  static constexpr std::string_view kKnown[] = {"firefox", "safari", "ios",        "edge",  "android",
                                                "360",     "qq",     "randomized", "golang"};
  for (auto k : kKnown) {
    if (n == k) return n;
  }
  return "chrome";
}

std::string NormalizeNewTaskAdvancedLayout(std::string_view name) {
  return ToLowerASCII(TrimSpace(name)) == "drawer" ? "drawer" : "tabs";
}

std::string NormalizeProxyAddress(ProxyType kind, std::string_view address) {
  std::string a(TrimSpace(address));
  if (kind != ProxyType::kNone && a.empty()) return "127.0.0.1";
  return a;
}

void NormalizeProxyConfig(DownloadConfig* c) {
  if (!c) return;
  c->ProxyAddress = NormalizeProxyAddress(c->ProxyType, c->ProxyAddress);
}

int64_t ClampDownloadThreadCount(int64_t n) {
  if (n <= 0) return 0;
  return n > kMaxThreadCount ? kMaxThreadCount : n;
}

int64_t ClampDiskCacheSizeMB(int64_t n) {
  if (n <= 0) return 0;
  return n > kMaxDiskCacheSizeMB ? kMaxDiskCacheSizeMB : n;
}

int64_t ClampDiskCacheSizeBytes(int64_t n) {
  if (n <= 0) return 0;
  return n > kMaxDiskCacheSizeBytes ? kMaxDiskCacheSizeBytes : n;
}

int64_t DiskCacheSizeBytesFromMB(int64_t mb) {
  int64_t m = ClampDiskCacheSizeMB(mb);
  if (m == 0) return 0;
  return ClampDiskCacheSizeBytes(m * 1048576);
}

}  // namespace qorv::config

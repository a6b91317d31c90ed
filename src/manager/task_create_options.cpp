#include "manager/task_create_options.h"

#include <chrono>
#include <tuple>

#include "base/logger.h"
#include "base/quote.h"
#include "downloader/content_encoding.h"

namespace qorv::manager {

using config::DownloadConfig;

std::string effectiveUserAgent(bool no_user_agent, std::string_view requested,
                               const config::AppSettings& settings) {
  if (no_user_agent) return {};
  if (!requested.empty()) return std::string(requested);
  if (!settings.DefaultUserAgent.empty()) return settings.DefaultUserAgent;
  return std::string(kBrowserUserAgent);
}

int64_t settingsDiskCacheBytes(const config::AppSettings& settings) {
  return config::ClampDiskCacheSizeBytes(
      config::DiskCacheSizeBytesFromMB(config::ClampDiskCacheSizeMB(settings.DiskCacheSize)));
}

namespace {

// The defaults every merge starts from: the fingerprint and the write cache
// always follow the settings.
DownloadConfig settingsBase(const config::AppSettings& settings) {
  DownloadConfig c = config::DefaultConfig();
  c.TLSFingerprint = config::NormalizeTLSFingerprint(settings.TLSFingerprint);
  c.DiskCacheSize = settingsDiskCacheBytes(settings);
  return c;
}

void copyProxy(const DownloadConfig& from, DownloadConfig& to) {
  to.ProxyType = from.ProxyType;
  to.ProxyAddress = from.ProxyAddress;
  to.ProxyPort = from.ProxyPort;
  to.ProxyUsername = from.ProxyUsername;
  to.ProxyPassword = from.ProxyPassword;
  config::NormalizeProxyConfig(&to);
}

void copyIfSet(const std::string& from, std::string& to) {
  if (!from.empty()) to = from;
}

}  // namespace

DownloadConfig mergeCfgWithSettings(const config::AppSettings& settings, const DownloadConfig* request) {
  DownloadConfig c = settingsBase(settings);
  if (request == nullptr) return c;
  const DownloadConfig& r = *request;
  c.FileName = r.FileName;
  c.UserAgent = effectiveUserAgent(r.NoUserAgent, r.UserAgent, settings);
  c.NoUserAgent = r.NoUserAgent;
  c.Referer = r.Referer;
  c.Cookie = r.Cookie;
  c.RawHeaders = r.RawHeaders;
  c.TargetIP = r.TargetIP;
  c.Headers = r.Headers;
  c.ValidateCertificate = r.ValidateCertificate;
  c.NetworkProtocol = r.NetworkProtocol.empty() ? std::string("auto") : r.NetworkProtocol;
  if (r.ThreadCount > 0) {
    c.ThreadCount = std::min(r.ThreadCount, config::kMaxThreadCount);
    if (c.ThreadCount != r.ThreadCount) {
      Logf("[Manager] 下载线程数已钳制: {} -> {}", r.ThreadCount, c.ThreadCount);
    }
  } else {
    c.ThreadCount = kDefaultTaskThreadCount;
  }
  c.SmartChunking = r.SmartChunking;
  c.HedgedRequestEnabled = settings.DefaultHedgedRequest;
  c.SpeedLimit = r.SpeedLimit > 0 ? r.SpeedLimit : 0;
  if (r.ProxyType != config::ProxyType::kNone) copyProxy(r, c);
  c.FTPUsername = r.FTPUsername;
  c.FTPPassword = r.FTPPassword;
  // FTP through a proxy works only with passive data connections.
  c.FTPPassiveMode = r.FTPPassiveMode || c.ProxyType != config::ProxyType::kNone;
  return c;
}

DownloadConfig probeCfgWithSettings(const config::AppSettings& settings, const DownloadConfig* request) {
  DownloadConfig c = settingsBase(settings);
  if (request == nullptr) return c;
  const DownloadConfig& r = *request;
  c.UserAgent = effectiveUserAgent(r.NoUserAgent, r.UserAgent, settings);
  c.NoUserAgent = r.NoUserAgent;
  copyIfSet(r.Referer, c.Referer);
  copyIfSet(r.Cookie, c.Cookie);
  copyIfSet(r.RawHeaders, c.RawHeaders);
  copyIfSet(r.TargetIP, c.TargetIP);
  c.NetworkProtocol = r.NetworkProtocol.empty() ? std::string("auto") : r.NetworkProtocol;
  c.ValidateCertificate = r.ValidateCertificate;
  if (r.ProxyType != config::ProxyType::kNone) copyProxy(r, c);
  c.FTPUsername = r.FTPUsername;
  c.FTPPassword = r.FTPPassword;
  c.FTPPassiveMode = r.FTPPassiveMode;
  for (const auto& [name, value] : r.Headers) c.Headers[name] = value;
  return c;
}

std::string plainFileName(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return {};
  return std::string(last);
}

std::string safeMetadataFileName(std::string_view name) {
  std::string plain = plainFileName(name);
  return plain.empty() ? std::string(downloader::kDefaultProbeFileName) : plain;
}

void applyRequestedFileName(std::string_view requested, downloader::FileMetadata* metadata) {
  if (metadata == nullptr || requested.empty()) return;
  std::string plain = plainFileName(requested);
  if (!plain.empty()) metadata->FileName = std::move(plain);
}

std::string joinRedirectCookies(std::string_view cookie, std::string_view redirect) {
  if (redirect.empty()) return std::string(cookie);
  if (cookie.empty()) return std::string(redirect);
  return fmt::format("{}; {}", cookie, redirect);
}

int preferredThreadCountLocked(const downloader::DownloadTask& task) {
  const int64_t cap = config::kMaxThreadCount;
  if (task.PreferredThreadCount > 0) return static_cast<int>(std::min<int64_t>(task.PreferredThreadCount, cap));
  if (task.Config && task.Config->ThreadCount > 0) {
    return static_cast<int>(std::min<int64_t>(task.Config->ThreadCount, cap));
  }
  return static_cast<int>(kDefaultTaskThreadCount);
}

void applyProbeThreadCountDecisionLocked(downloader::DownloadTask& task,
                                         const downloader::FileMetadata* metadata) {
  if (!task.Config) return;
  task.PreferredThreadCount = preferredThreadCountLocked(task);
  if (metadata != nullptr && downloader::IsForcedCompressedEncoding(metadata->ContentEncoding)) {
    // A compressed body is one stream: its byte ranges are not the file's.
    task.Config->ThreadCount = 1;
  } else if (metadata != nullptr && metadata->ContentLength > 0 && metadata->Resumable) {
    task.Config->ThreadCount = task.PreferredThreadCount;
  } else {
    task.Config->ThreadCount = 1;
  }
}

std::pair<std::string, std::string> splitStemExtension(std::string_view element) {
  size_t dot = element.rfind('.');
  // ".hidden" is a name, not an extension: numbering gives ".hidden (1)".
  if (dot == std::string_view::npos || dot == 0) return {std::string(element), {}};
  return {std::string(element.substr(0, dot)), std::string(element.substr(dot))};
}

NumberedPath::NumberedPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  element = slash == std::string::npos ? path : path.substr(slash + 1);
  std::tie(stem, ext) = splitStemExtension(element);
}

std::string NumberedPath::At(int n) const { return fmt::format("{}{} ({}){}", folder, stem, n, ext); }

std::string NumberedPath::Fallback(const Clock& clock) const {
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  return folder + fmt::format("{}_{}{}", stem, nanos, ext);
}

void NumberedPath::LogRename(const std::string& candidate) const {
  Debugf("[DEBUG][CreateTask] 路径冲突，重命名: {} -> {}", element, std::string_view(candidate).substr(folder.size()));
}

std::string ensureUniquePathWith(const std::string& path,
                                 const std::function<bool(const std::string&)>& taken,
                                 const Clock& clock) {
  if (!taken(path)) return path;
  // Candidates stay in the folder of the path.
  const NumberedPath names(path);
  for (int n = 1; n <= NumberedPath::kMaxNumber; ++n) {
    std::string candidate = names.At(n);
    if (!taken(candidate)) {
      names.LogRename(candidate);
      return candidate;
    }
  }
  return names.Fallback(clock);
}

}  // namespace qorv::manager

#pragma once
// Per-task request options of an HTTP/FTP download and the small clamps and
// normalisers of user choices. Plain values: no locks, no I/O.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qorv::config {

// Proxy kind of a task or a proxy preset. Stored as an integer.
enum class ProxyType : int { kNone = 0, kHTTP = 1, kSOCKS5 = 2 };

// The request options kept inside every DownloadTask. JSON keys are the
// record's stored form; durations are integer nanoseconds.
struct DownloadConfig {
  std::string FileName;
  std::string URL;
  std::string UserAgent;
  bool NoUserAgent = false;
  std::string Referer;
  std::string Cookie;
  std::map<std::string, std::string> Headers;
  std::string RawHeaders;
  std::string TLSFingerprint;
  bool ValidateCertificate = false;
  std::chrono::nanoseconds ConnectionTimeout{0};
  std::chrono::nanoseconds ReadTimeout{0};  // idle limit of each body read (network/client_factory.h)
  int64_t BufferSize = 0;                   // stored only
  std::string NetworkProtocol;
  std::string TargetIP;
  int64_t ThreadCount = 0;
  bool SmartChunking = false;
  bool HedgedRequestEnabled = false;
  int64_t SpeedLimit = 0;
  int64_t DiskCacheSize = 0;  // bytes
  ::qorv::config::ProxyType ProxyType = ::qorv::config::ProxyType::kNone;
  std::string ProxyAddress;
  int64_t ProxyPort = 0;
  std::string ProxyUsername;
  std::string ProxyPassword;
  std::string FTPUsername;
  std::string FTPPassword;
  bool FTPPassiveMode = false;

  bool operator==(const DownloadConfig&) const = default;
};

// The request options used wherever a task, probe or remote request comes
// without its own.
DownloadConfig DefaultConfig();

Json ToJson(const DownloadConfig& c);
void DecodeValue(const Json& j, DownloadConfig& out, DecodeErrors& errs, std::string_view key = {});
void DecodeValue(const Json& j, ProxyType& out, DecodeErrors& errs, std::string_view key);

// The byte cap of a task's write cache: 4 GiB.
inline constexpr int64_t kMaxDiskCacheSizeBytes = 4294967296;
inline constexpr int64_t kMaxThreadCount = 64;
inline constexpr int64_t kMaxDiskCacheSizeMB = 4096;

std::string NormalizeTLSFingerprint(std::string_view name);
std::string NormalizeNewTaskAdvancedLayout(std::string_view name);
std::string NormalizeProxyAddress(ProxyType kind, std::string_view address);
void NormalizeProxyConfig(DownloadConfig* c);

int64_t ClampDownloadThreadCount(int64_t n);
int64_t ClampDiskCacheSizeMB(int64_t n);
int64_t ClampDiskCacheSizeBytes(int64_t n);
int64_t DiskCacheSizeBytesFromMB(int64_t mb);

}  // namespace qorv::config

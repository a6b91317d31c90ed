#pragma once
// Named presets kept in the application settings, and the retry settings.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "config/download_config.h"

namespace qorv::config {

struct HTTPPreset {
  std::string Name;
  std::string UserAgent;
  bool NoUserAgent = false;
  std::string Referer;
  bool RefererFromURL = false;
  std::string Cookie;
  std::string RawHeaders;
  bool operator==(const HTTPPreset&) const = default;
};

struct ProxyPreset {
  std::string Name;
  ::qorv::config::ProxyType Type = ::qorv::config::ProxyType::kNone;
  std::string Address;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  bool operator==(const ProxyPreset&) const = default;
};

struct IPOverridePreset {
  std::string Name;
  std::string Target;  // comma-separated, like DownloadConfig::TargetIP
  bool operator==(const IPOverridePreset&) const = default;
};

struct FTPPreset {
  std::string Name;
  std::string Username;
  std::string Password;
  bool PassiveMode = false;
  bool operator==(const FTPPreset&) const = default;
};

// Retry settings of HTTP/FTP transfers; the manager turns them into the
// transfer engine's retry configuration.
struct RetryStrategy {
  int64_t MaxRetries = 5;
  int64_t InitialDelayMs = 1000;
  int64_t MaxDelayMs = 30000;
  bool operator==(const RetryStrategy&) const = default;
};

Json ToJson(const HTTPPreset& p);
Json ToJson(const ProxyPreset& p);
Json ToJson(const IPOverridePreset& p);
Json ToJson(const FTPPreset& p);
Json ToJson(const RetryStrategy& r);
void DecodeValue(const Json& j, HTTPPreset& out, DecodeErrors& errs, std::string_view key);
void DecodeValue(const Json& j, ProxyPreset& out, DecodeErrors& errs, std::string_view key);
void DecodeValue(const Json& j, IPOverridePreset& out, DecodeErrors& errs, std::string_view key);
void DecodeValue(const Json& j, FTPPreset& out, DecodeErrors& errs, std::string_view key);
void DecodeValue(const Json& j, RetryStrategy& out, DecodeErrors& errs, std::string_view key);

}  // namespace qorv::config

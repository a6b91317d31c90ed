#pragma once
// The strict SOCKS5 proxy mode: in it every BitTorrent connection goes
// through one SOCKS5 proxy. Here: the validation of the proxy settings and
// the proxy endpoint our own connections dial (names are resolved by the
// proxy, never locally). Which tracker URLs the proxy can reach at all
// (plain HTTP and HTTPS) is the task core's IsProxySafeHTTPURL and
// FilterProxySafeTrackerTiers (torrent/core/trackers.h). Pure functions,
// safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv::torrent {

// The strict-mode proxy, resolved by the download task manager from a
// proxy preset. No serialised form.
struct SOCKS5ProxyConfig {
  std::string Address;  // IPv4 or IPv6 address (brackets allowed) or a host name
  int Port = 0;         // 1..65535
  // Both empty (no authentication) or both set; at most 255 bytes each;
  // used as given, never trimmed. Never logged.
  std::string Username;
  std::string Password;
};

// The longest user name or password RFC 1929 can carry.
inline constexpr size_t kMaxSOCKS5CredentialBytes = 255;

// Checks, in this order: a config is present, its trimmed address is not
// empty and holds no NUL, "/" or "\", the port is within 1..65535, user
// name and password are both set or both empty, neither exceeds 255 bytes.
Status ValidateSOCKS5ProxyConfig(const std::optional<SOCKS5ProxyConfig>& cfg);

// A validated proxy in the form our dialers take it.
struct SOCKS5Proxy {
  // An IP address in canonical text (an IPv4-mapped IPv6 address as IPv4),
  // without brackets, or the trimmed host name as written.
  std::string host;
  int port = 0;
  std::string username;
  std::string password;

  // "host:port", the host in brackets when it holds ":".
  std::string Endpoint() const;
  bool HasAuth() const { return !username.empty(); }
};

// Validates (the validation error comes back as it is) and canonicalises.
Result<SOCKS5Proxy> NewSOCKS5Proxy(const std::optional<SOCKS5ProxyConfig>& cfg);

}  // namespace qorv::torrent

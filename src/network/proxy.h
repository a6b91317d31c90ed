#pragma once
// Proxy selection: the one proxy of a task's settings (setupProxy) or the
// process environment's HTTP_PROXY / HTTPS_PROXY / NO_PROXY, and the
// tunnels through a proxy (HTTP CONNECT with Basic authorization, SOCKS5
// with no authentication or user name and password).
//
// ProxySelector is constant after construction and used by every request
// thread of a client. Credentials never appear in any message or log line.

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "config/download_config.h"
#include "network/url.h"

namespace qorv::network {

struct ProxyConfig {
  std::string scheme;  // "http", "socks5" or "socks5h"
  std::string host;
  std::string port;
  bool has_auth = false;
  std::string username;
  std::string password;

  std::string Address() const { return JoinHostPort(host, port); }
  // "scheme://host:port", without credentials: pool keys and messages.
  std::string Text() const { return scheme + "://" + Address(); }
  // "Basic <base64(user:password)>".
  std::string BasicAuthorization() const;
};

// Parses a proxy URL ("host:port" alone means http).
Result<ProxyConfig> ParseProxyURL(std::string_view text);

class ProxySelector {
 public:
  using Getenv = std::function<std::string(const std::string&)>;

  // No proxy at all.
  ProxySelector() = default;
  // The proxy of a task's settings when ProxyType is not none and its URL
  // parses; the environment's otherwise. `getenv` null: the real one.
  static ProxySelector ForConfig(const config::DownloadConfig& cfg, Getenv getenv = nullptr);

  // The proxy for `target`, nullopt for a direct connection. An
  // environment proxy with a scheme this client cannot speak is an error.
  Result<std::optional<ProxyConfig>> ProxyFor(const URL& target) const;

 private:
  std::optional<ProxyConfig> fixed_;
  bool from_env_ = false;
  std::string http_proxy_, https_proxy_, no_proxy_;
};

// Base64 (standard alphabet, padded).
std::string Base64Encode(std::string_view data);

}  // namespace qorv::network

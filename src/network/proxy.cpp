#include "network/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "base/logger.h"
#include "base/quote.h"
#include "network/dial_candidates.h"

namespace qorv::network {

namespace {

std::string realGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::string firstEnv(const ProxySelector::Getenv& getenv, const char* upper, const char* lower) {
  std::string v = getenv(upper);
  return v.empty() ? getenv(lower) : v;
}

// CIDR match of an IP literal against "a.b.c.d/n" or "v6/n".
bool inCIDR(const std::string& ip, std::string_view cidr) {
  auto slash = cidr.find('/');
  std::string net(cidr.substr(0, slash));
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  unsigned char a[16], b[16];
  int family = net.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (inet_pton(family, net.c_str(), b) != 1 || inet_pton(family, ip.c_str(), a) != 1) return false;
  int max = family == AF_INET ? 32 : 128;
  if (bits < 0 || bits > max) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
  }
  return true;
}

// NO_PROXY rules as curl and Go read them: "*", host names (a leading dot
// or not, matching the name and its subdomains), IPs and CIDR blocks, each
// optionally with ":port".
bool noProxyMatches(std::string_view no_proxy, const URL& target) {
  std::string host = ToLowerASCII(target.Hostname());
  std::string port = target.PortOrDefault();
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string item = ToLowerASCII(TrimSpace(no_proxy.substr(start, comma - start)));
    start = comma + 1;
    if (item.empty()) continue;
    if (item == "*") return true;
    if (item.find('/') != std::string::npos) {
      if (parseIPLiteral(host) && inCIDR(host, item)) return true;
      continue;
    }
    std::string item_port;
    if (auto hp = SplitHostPort(item); hp && !parseIPLiteral(item)) {
      item = hp->first;
      item_port = hp->second;
    }
    if (!item_port.empty() && item_port != port) continue;
    if (!item.empty() && item[0] == '.') item.erase(0, 1);
    if (host == item) return true;
    if (host.size() > item.size() && host.ends_with("." + item)) return true;
  }
  return false;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == data.size()) {
    uint32_t v = uint8_t(data[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string ProxyConfig::BasicAuthorization() const { return "Basic " + Base64Encode(username + ":" + password); }

Result<ProxyConfig> ParseProxyURL(std::string_view text) {
  std::string t(TrimSpace(text));
  if (t.find("://") == std::string::npos) t = "http://" + t;
  auto u = ParseURL(t);
  if (!u) return Fail(Error::New("invalid proxy address"));  // the text may hold a password
  ProxyConfig p;
  p.scheme = u->Scheme;
  p.host = u->Hostname();
  p.port = u->Port();
  if (p.port.empty()) p.port = p.scheme == "http" ? "80" : p.scheme == "https" ? "443" : "1080";
  if (u->HasUser) {
    p.has_auth = true;
    p.username = u->Username;
    p.password = u->Password;
  }
  return p;
}

ProxySelector ProxySelector::ForConfig(const config::DownloadConfig& cfg, Getenv getenv) {
  ProxySelector sel;
  if (cfg.ProxyType != config::ProxyType::kNone) {
    std::string address(TrimSpace(cfg.ProxyAddress));
    if (address.empty()) address = "127.0.0.1";
    std::string scheme = cfg.ProxyType == config::ProxyType::kSOCKS5 ? "socks5" : "http";
    // The URL is checked in its text form, as the settings describe it; the
    // credentials are kept apart so that no escaping can change them.
    auto parsed = ParseURL(fmt::format("{}://{}:{}", scheme, address, cfg.ProxyPort));
    if (parsed && parsed->Path.empty() && parsed->RawQuery.empty() && !parsed->HasUser) {
      ProxyConfig p;
      p.scheme = scheme;
      p.host = parsed->Hostname();
      p.port = parsed->Port();
      if (!cfg.ProxyUsername.empty()) {
        p.has_auth = true;
        p.username = cfg.ProxyUsername;
        p.password = cfg.ProxyPassword;
      }
      sel.fixed_ = std::move(p);
      return sel;
    }
    Debugf("[DEBUG][Proxy] 代理地址无效，改用系统环境代理设置: {}:{}", address, cfg.ProxyPort);
  }
  if (!getenv) getenv = realGetenv;
  sel.from_env_ = true;
  // HTTP_PROXY is ignored under CGI, where a request header could set it.
  if (getenv("REQUEST_METHOD").empty()) sel.http_proxy_ = firstEnv(getenv, "HTTP_PROXY", "http_proxy");
  sel.https_proxy_ = firstEnv(getenv, "HTTPS_PROXY", "https_proxy");
  sel.no_proxy_ = firstEnv(getenv, "NO_PROXY", "no_proxy");
  return sel;
}

Result<std::optional<ProxyConfig>> ProxySelector::ProxyFor(const URL& target) const {
  if (fixed_) return fixed_;
  if (!from_env_) return std::optional<ProxyConfig>();
  if (target.Scheme != "http" && target.Scheme != "https") return std::optional<ProxyConfig>();
  const std::string& text = target.Scheme == "https" ? https_proxy_ : http_proxy_;
  if (text.empty()) return std::optional<ProxyConfig>();
  std::string host = ToLowerASCII(target.Hostname());
  bool is_v4 = false;
  // Loopback never goes through an environment proxy.
  if (host == "localhost" || host.ends_with(".localhost")) return std::optional<ProxyConfig>();
  if (parseIPLiteral(host, &is_v4) && (host == "::1" || (is_v4 && inCIDR(host, "127.0.0.0/8"))))
    return std::optional<ProxyConfig>();
  if (noProxyMatches(no_proxy_, target)) return std::optional<ProxyConfig>();
  auto p = ParseProxyURL(text);
  if (!p) return Fail(Wrapf("invalid proxy address in environment: {}", p.error()));
  if (p->scheme != "http" && p->scheme != "socks5" && p->scheme != "socks5h")
    return Fail(Errorf("proxy scheme {} is not supported", Quote(p->scheme)));
  return std::optional<ProxyConfig>(std::move(*p));
}

}  // namespace qorv::network

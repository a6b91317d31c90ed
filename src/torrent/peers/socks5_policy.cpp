/*
 * Turns the user's SOCKS5 settings into the endpoint that connections dial. NewSOCKS5Proxy runs
 * the validation first and then rewrites a literal IP address in canonical form, leaving host
 * names unresolved.
 */
#include "torrent/peers/socks5_policy.h"

#include <boost/asio/ip/address.hpp>

#include "base/quote.h"

namespace qorv::torrent {

namespace {

constexpr int kMaxPort = 65535;

// The canonical text of an IP address, or nullopt for a host name.
std::optional<std::string> canonicalIP(std::string_view text) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).to_string();
  return addr.to_string();
}

}  // namespace

Status ValidateSOCKS5ProxyConfig(const std::optional<SOCKS5ProxyConfig>& cfg) {
  if (!cfg) return Fail(Error::New("SOCKS5 代理配置不能为空"));
  std::string_view address = TrimSpace(cfg->Address);
  // The explicit length 3 keeps the leading NUL in the search set; built from the bare literal,
  // the view would end before it and be empty.
  if (address.empty() || address.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos)
    return Fail(Error::New("SOCKS5 代理地址无效"));
  if (cfg->Port < 1 || cfg->Port > kMaxPort) return Fail(Error::New("SOCKS5 代理端口必须在 1 到 65535 之间"));
  if (cfg->Username.empty() != cfg->Password.empty())
    return Fail(Error::New("SOCKS5 用户名和密码必须同时填写或同时留空"));
  if (cfg->Username.size() > kMaxSOCKS5CredentialBytes || cfg->Password.size() > kMaxSOCKS5CredentialBytes)
    return Fail(Error::New("SOCKS5 用户名和密码不能超过 255 字节"));
  return Ok();
}

std::string SOCKS5Proxy::Endpoint() const {
  // Only an IPv6 literal needs this, to part its colons from the port's: ::1 with port 1080 gives
  // "[::1]:1080".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Result<SOCKS5Proxy> NewSOCKS5Proxy(const std::optional<SOCKS5ProxyConfig>& cfg) {
  // Must come first: it rejects an absent config, which the lines below dereference.
  if (auto st = ValidateSOCKS5ProxyConfig(cfg); !st) return Fail(st.error());
  std::string_view address = TrimSpace(cfg->Address);
  std::string_view bare = address;
  while (bare.starts_with('[')) bare.remove_prefix(1);
  while (bare.ends_with(']')) bare.remove_suffix(1);
  SOCKS5Proxy p;
  // Brackets come off only for the IP parse, so "[::1]" gives "::1"; if the parse fails, the
  // trimmed text is used as it was.
  p.host = canonicalIP(bare).value_or(std::string(address));
  p.port = cfg->Port;
  p.username = cfg->Username;
  p.password = cfg->Password;
  return p;
}

}  // namespace qorv::torrent

#include "network/proxy_tunnel.h"

#include <arpa/inet.h>

#include <array>

#include "base/quote.h"
#include "network/dial_candidates.h"
#include "network/transfer_errors.h"

namespace qorv::network {

namespace {

// Bytes a proxy's CONNECT answer may take before we give up on it.
constexpr size_t kMaxConnectResponse = 16 * 1024;

Status readFull(const ContextPtr& ctx, Conn& conn, char* dst, size_t n, Conn::Duration timeout) {
  size_t got = 0;
  while (got < n) {
    auto r = conn.Read(ctx, std::span<char>(dst + got, n - got), timeout);
    got += r.n;
    if (got == n) break;
    if (r.err) return Fail(r.err.Is(ErrEOF) ? ErrUnexpectedEOF : r.err);
  }
  return Ok();
}

std::string_view socksReplyText(unsigned char code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown error";
  }
}

}  // namespace

Status HTTPConnectTunnel(const ContextPtr& ctx, Conn& conn, const ProxyConfig& proxy, std::string_view target,
                         Conn::Duration timeout) {
  std::string op = fmt::format("proxyconnect tcp {} -> {}", proxy.Address(), target);
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (proxy.has_auth) req += "Proxy-Authorization: " + proxy.BasicAuthorization() + "\r\n";
  req += "\r\n";
  if (auto st = conn.Write(ctx, req, timeout); !st) return Fail(Wrapf("{}: {}", op, st.error()));
  // Read byte-wise up to the end of the header: whatever follows belongs
  // to the tunnelled stream and must stay unread.
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() > kMaxConnectResponse) return Fail(Errorf("{}: proxy response header too long", op));
    auto r = conn.Read(ctx, std::span<char>(&c, 1), timeout);
    if (r.n == 1) {
      head += c;
      continue;
    }
    Error e = r.err.Is(ErrEOF) ? ErrUnexpectedEOF : r.err;
    return Fail(Wrapf("{}: reading proxy response: {}", op, e));
  }
  // "HTTP/1.1 200 Connection established"
  auto line_end = head.find("\r\n");
  std::string_view line(head.data(), line_end);
  auto sp = line.find(' ');
  if (!line.starts_with("HTTP/") || sp == std::string_view::npos)
    return Fail(Errorf("{}: malformed proxy response {}", op, Quote(line)));
  std::string status(TrimSpace(line.substr(sp + 1)));
  int code = std::atoi(status.c_str());
  if (code == 200) return Ok();
  return Fail(Error::Typed(HTTPStatusError{code, status}, fmt::format("{}: proxy returned status: {}", op, status)));
}

Status SOCKS5Tunnel(const ContextPtr& ctx, Conn& conn, const ProxyConfig& proxy, std::string_view target,
                    Conn::Duration timeout) {
  std::string op = fmt::format("socks connect tcp {}->{}", proxy.Address(), target);
  auto hp = SplitHostPort(target);
  if (!hp) return Fail(Wrapf("{}: {}", op, hp.error()));
  const auto& [host, port_text] = *hp;
  int port = std::atoi(port_text.c_str());
  if (port <= 0 || port > 65535) return Fail(Errorf("{}: invalid port", op));

  std::string greet = proxy.has_auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto st = conn.Write(ctx, greet, timeout); !st) return Fail(Wrapf("{}: {}", op, st.error()));
  std::array<char, 2> reply{};
  if (auto st = readFull(ctx, conn, reply.data(), 2, timeout); !st) return Fail(Wrapf("{}: {}", op, st.error()));
  if (reply[0] != 0x05) return Fail(Errorf("{}: unexpected protocol version {}", op, int(uint8_t(reply[0]))));
  uint8_t method = uint8_t(reply[1]);
  if (method == 0x02 && proxy.has_auth) {
    if (proxy.username.size() > 255 || proxy.password.size() > 255)
      return Fail(Errorf("{}: user name or password too long", op));
    std::string auth;
    auth += '\x01';
    auth += static_cast<char>(proxy.username.size());
    auth += proxy.username;
    auth += static_cast<char>(proxy.password.size());
    auth += proxy.password;
    if (auto st = conn.Write(ctx, auth, timeout); !st) return Fail(Wrapf("{}: {}", op, st.error()));
    if (auto st = readFull(ctx, conn, reply.data(), 2, timeout); !st) return Fail(Wrapf("{}: {}", op, st.error()));
    if (reply[1] != 0x00) return Fail(Errorf("{}: username/password authentication failed", op));
  } else if (method == 0xff) {
    return Fail(Errorf("{}: no acceptable authentication methods", op));
  } else if (method != 0x00) {
    return Fail(Errorf("{}: unsupported authentication method {}", op, int(method)));
  }

  std::string req("\x05\x01\x00", 3);
  unsigned char addr[16];
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<char*>(addr), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<char*>(addr), 16);
  } else {
    if (host.size() > 255) return Fail(Errorf("{}: host name too long", op));
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  if (auto st = conn.Write(ctx, req, timeout); !st) return Fail(Wrapf("{}: {}", op, st.error()));
  std::array<char, 4> head{};
  if (auto st = readFull(ctx, conn, head.data(), 4, timeout); !st) return Fail(Wrapf("{}: {}", op, st.error()));
  if (head[1] == 0x05) return Fail(Errorf(ErrorCode::kConnectionRefused, "{}: {}", op, socksReplyText(0x05)));
  if (head[1] != 0x00) return Fail(Errorf("{}: {}", op, socksReplyText(uint8_t(head[1]))));
  size_t skip = 0;
  switch (uint8_t(head[3])) {
    case 1: skip = 4; break;
    case 4: skip = 16; break;
    case 3: {
      char len = 0;
      if (auto st = readFull(ctx, conn, &len, 1, timeout); !st) return Fail(Wrapf("{}: {}", op, st.error()));
      skip = uint8_t(len);
      break;
    }
    default: return Fail(Errorf("{}: unknown address type {}", op, int(uint8_t(head[3]))));
  }
  std::string rest(skip + 2, '\0');
  if (auto st = readFull(ctx, conn, rest.data(), rest.size(), timeout); !st) return Fail(Wrapf("{}: {}", op, st.error()));
  return Ok();
}

}  // namespace qorv::network

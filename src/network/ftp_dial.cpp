#include "network/ftp_dial.h"

#include <algorithm>
#include <cstring>

#include "base/quote.h"
#include "network/proxy.h"
#include "network/url.h"

namespace qorv::network {
namespace {

constexpr auto kDefaultFTPTimeout = std::chrono::seconds(10);
// A proxy answer header larger than this is refused.
constexpr std::size_t kMaxProxyResponseHeader = 16 * 1024;
constexpr std::string_view kDefaultProxyHost = "127.0.0.1";

// A connection whose first bytes are already known: what a proxy sent
// behind its answer, then the connection itself.
class PrefixedConn final : public Conn {
 public:
  PrefixedConn(std::unique_ptr<Conn> inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  ReadResult Read(const ContextPtr& ctx, std::span<char> buf, Duration timeout) override {
    if (pos_ < prefix_.size() && !buf.empty()) {
      std::size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::memcpy(buf.data(), prefix_.data() + pos_, n);
      pos_ += n;
      return {n, {}};
    }
    return inner_->Read(ctx, buf, timeout);
  }
  Status Write(const ContextPtr& ctx, std::string_view data, Duration timeout) override {
    return inner_->Write(ctx, data, timeout);
  }
  void Close() override { inner_->Close(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }
  std::string LocalAddress() const override { return inner_->LocalAddress(); }

 private:
  std::unique_ptr<Conn> inner_;
  std::string prefix_;
  std::size_t pos_ = 0;
};

Status readFull(const ContextPtr& ctx, Conn& conn, unsigned char* dst, std::size_t n, Conn::Duration timeout) {
  std::size_t got = 0;
  while (got < n) {
    auto r = conn.Read(ctx, std::span<char>(reinterpret_cast<char*>(dst) + got, n - got), timeout);
    got += r.n;
    if (got == n) break;
    if (r.err) return Fail(r.err.Is(ErrEOF) ? ErrUnexpectedEOF : r.err);
    if (r.n == 0) return Fail(ErrUnexpectedEOF);
  }
  return Ok();
}

std::string networkFor(const config::DownloadConfig& cfg) {
  if (cfg.NetworkProtocol == "ipv4") return "tcp4";
  if (cfg.NetworkProtocol == "ipv6") return "tcp6";
  return "tcp";
}

}  // namespace

Conn::Duration ftpConnectionTimeout(const config::DownloadConfig& cfg) {
  if (cfg.ConnectionTimeout > std::chrono::nanoseconds::zero()) return cfg.ConnectionTimeout;
  return kDefaultFTPTimeout;
}

bool ftpUsesProxy(const config::DownloadConfig& cfg) { return cfg.ProxyType != config::ProxyType::kNone; }

Status httpConnectHandshake(const ContextPtr& ctx, Conn& conn, const config::DownloadConfig& cfg,
                            std::string_view target, Conn::Duration timeout, std::string* pending) {
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (!cfg.ProxyUsername.empty()) {
    req += "Proxy-Authorization: Basic " + Base64Encode(cfg.ProxyUsername + ":" + cfg.ProxyPassword) + "\r\n";
  }
  req += "\r\n";
  if (auto st = conn.Write(ctx, req, timeout); !st) return st;
  std::string head;
  std::size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kMaxProxyResponseHeader) return Fail(Error::New("proxy response header too long"));
    char buf[4096];
    auto r = conn.Read(ctx, buf, timeout);
    head.append(buf, r.n);
    if (r.n > 0) continue;
    return Fail(!r.err || r.err.Is(ErrEOF) ? ErrUnexpectedEOF : r.err);
  }
  if (pending) *pending = head.substr(end + 4);
  // "HTTP/1.1 200 Connection established"
  std::string_view line(head.data(), head.find("\r\n"));
  auto sp = line.find(' ');
  if (!line.starts_with("HTTP/") || sp == std::string_view::npos) {
    return Fail(Errorf("malformed proxy response: {}", Quote(line)));
  }
  std::string status(TrimSpace(line.substr(sp + 1)));
  if (status.starts_with("200") && (status.size() == 3 || status[3] == ' ')) return Ok();
  return Fail(Errorf("proxy returned status: {}", status));
}

Status socks5Handshake(const ContextPtr& ctx, Conn& conn, std::string_view target, Conn::Duration timeout) {
  // Version 5, one method: no authentication. The FTP road offers no other.
  static constexpr char kGreeting[] = {0x05, 0x01, 0x00};
  if (auto st = conn.Write(ctx, std::string_view(kGreeting, 3), timeout); !st) return st;
  unsigned char choice[2];
  if (auto st = readFull(ctx, conn, choice, 2, timeout); !st) return st;
  if (choice[0] != 0x05 || choice[1] != 0x00) {
    return Fail(Errorf("unsupported SOCKS5 auth method: [{} {}]", choice[0], choice[1]));
  }
  auto hp = SplitHostPort(target);
  if (!hp) return Fail(hp.error());
  const auto& [host, port_text] = *hp;
  if (host.size() > 255) return Fail(Errorf("SOCKS5 target host too long: {} bytes", host.size()));
  int port = std::atoi(port_text.c_str());
  if (port <= 0 || port > 65535) return Fail(Errorf("invalid port {}", Quote(port_text)));
  std::string req = {0x05, 0x01, 0x00, 0x03, static_cast<char>(host.size())};
  req += host;
  req += static_cast<char>((port >> 8) & 0xff);
  req += static_cast<char>(port & 0xff);
  if (auto st = conn.Write(ctx, req, timeout); !st) return st;
  unsigned char head[4];
  if (auto st = readFull(ctx, conn, head, 4, timeout); !st) return st;
  if (head[1] != 0x00) return Fail(Errorf("SOCKS5 connect failed with status: 0x{:02x}", head[1]));
  std::size_t addr_len = 0;
  switch (head[3]) {
    case 0x01: addr_len = 4; break;
    case 0x04: addr_len = 16; break;
    case 0x03: {
      unsigned char len = 0;
      if (auto st = readFull(ctx, conn, &len, 1, timeout); !st) return st;
      addr_len = len;
      break;
    }
    default: return Fail(Errorf("unknown address type: 0x{:02x}", head[3]));
  }
  unsigned char rest[258];
  return readFull(ctx, conn, rest, addr_len + 2, timeout);
}

Result<std::unique_ptr<Conn>> ftpDial(const ContextPtr& ctx, const config::DownloadConfig& cfg,
                                      std::string_view address) {
  auto timeout = ftpConnectionTimeout(cfg);
  if (!ftpUsesProxy(cfg)) {
    auto hp = SplitHostPort(address);
    if (!hp) return Fail(hp.error());
    return DialTCP(ctx, networkFor(cfg), hp->first, hp->second, timeout);
  }
  std::string proxy_host(TrimSpace(cfg.ProxyAddress));
  if (proxy_host.empty()) proxy_host = kDefaultProxyHost;
  auto conn = DialTCP(ctx, "tcp", proxy_host, std::to_string(cfg.ProxyPort), timeout);
  if (!conn) return Fail(Wrapf("connect to proxy failed: {}", conn.error()));
  std::string pending;
  if (cfg.ProxyType == config::ProxyType::kHTTP) {
    if (auto st = httpConnectHandshake(ctx, **conn, cfg, address, timeout, &pending); !st) {
      (*conn)->Close();
      return Fail(Wrapf("HTTP connect handshake failed: {}", st.error()));
    }
  } else if (cfg.ProxyType == config::ProxyType::kSOCKS5) {
    if (auto st = socks5Handshake(ctx, **conn, address, timeout); !st) {
      (*conn)->Close();
      return Fail(Wrapf("SOCKS5 handshake failed: {}", st.error()));
    }
  } else {
    (*conn)->Close();
    return Fail(Errorf("unsupported proxy type for FTP: {}", static_cast<int>(cfg.ProxyType)));
  }
  if (pending.empty()) return std::move(*conn);
  return std::unique_ptr<Conn>(std::make_unique<PrefixedConn>(std::move(*conn), std::move(pending)));
}

}  // namespace qorv::network

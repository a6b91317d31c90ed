/*
 * Sets up the data connection of an FTP transfer, either by dialing a port the server names or by
 * listening for the server to dial in. enterPassiveMode tries EPSV, then PASV, and takes only the
 * port from the reply; the host comes from the control connection or the URL. enterActiveMode
 * announces a listener with PORT, and acceptActiveDataConnection later waits on that listener and
 * closes it. Commands and replies share the caller's reader, so each reply has to be read before
 * the next command goes out.
 */
#include "network/ftp_data_conn.h"

#include <charconv>
#include <vector>

#include "base/logger.h"
#include "base/quote.h"
#include "network/ftp_dial.h"
#include "network/url.h"

namespace qorv::network {
namespace {

// The digits at `s[i]`, advancing `i`; nullopt when there are none.
std::optional<std::string_view> digitsAt(std::string_view s, std::size_t& i) {
  std::size_t b = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == b) return std::nullopt;
  return s.substr(b, i - b);
}

int toInt(std::string_view digits) {
  int v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return ec == std::errc() ? v : 0;
}

// A port or address part the reply may name: a number up to `max`, as a
// server has no other; anything larger would wrap or name another host.
bool withinRange(std::string_view digits, int max) {
  // The length test is needed because toInt gives 0 for a number too big for int, and 0 would
  // pass. "00080" is accepted as 80, "000080" is refused.
  return digits.size() <= 5 && toInt(digits) <= max;
}

}  // namespace

// Empty when the remote address does not split. Passive mode then falls back to the URL's host,
// while acceptActiveDataConnection matches no peer and refuses every connection.
std::string getControlHost(const Conn& control) {
  auto hp = SplitHostPort(control.RemoteAddress());
  return hp ? hp->first : std::string();
}

int parseEPSV(std::string_view text) {
  // Goes on to the next "(|||" when one is malformed. "(|||6446|)" gives 6446; 0 means no usable
  // port.
  for (auto at = text.find("(|||"); at != std::string_view::npos; at = text.find("(|||", at + 1)) {
    std::size_t i = at + 4;
    auto digits = digitsAt(text, i);
    if (digits && withinRange(*digits, 65535) && text.substr(i).starts_with("|)")) return toInt(*digits);
  }
  return 0;
}

PASVAddress parsePASV(std::string_view text) {
  for (auto at = text.find('('); at != std::string_view::npos; at = text.find('(', at + 1)) {
    std::size_t i = at + 1;
    std::vector<std::string_view> parts;
    while (parts.size() < 6) {
      auto digits = digitsAt(text, i);
      if (!digits || !withinRange(*digits, 255)) break;
      parts.push_back(*digits);
      char want = parts.size() < 6 ? ',' : ')';
      if (i >= text.size() || text[i] != want) break;
      ++i;
    }
    // Six parts alone do not prove a match, as the sixth is stored before its ")" is checked. A
    // reply ending in ",19,137)" gives port 19 * 256 + 137 = 5001.
    if (parts.size() == 6 && text[i - 1] == ')') {
      return {fmt::format("{}.{}.{}.{}", parts[0], parts[1], parts[2], parts[3]),
              toInt(parts[4]) * 256 + toInt(parts[5])};
    }
  }
  return {};
}

Result<std::unique_ptr<Conn>> enterPassiveMode(FTPReplyReader& control, const config::DownloadConfig& cfg,
                                               std::string_view url_host) {
  const bool proxied = ftpUsesProxy(cfg);
  // Through a proxy the control peer is the proxy itself: the tunnel has
  // to name the server.
  std::string data_host = proxied ? std::string() : getControlHost(*control.conn());
  if (data_host.empty()) data_host = std::string(url_host);

  // A failed send, a code other than 229 or a 229 without a usable port falls through to PASV.
  // Once a port is parsed, the result of its dial is final.
  if (auto st = sendCommand(control, "EPSV"); st) {
    auto reply = control.ReadReply();
    if (reply && reply->Code == 229) {
      if (int port = parseEPSV(reply->Message); port > 0) {
        return ftpDial(control.ctx(), cfg, JoinHostPort(data_host, std::to_string(port)));
      }
    } else if (!reply && control.ctx() && control.ctx()->Done()) {
      // A cancelled request stops here; other read failures still go on to PASV.
      return Fail(reply.error());
    }
  }
  if (auto st = sendCommand(control, "PASV"); !st) return Fail(st.error());
  auto reply = control.ReadReplyExpect(227);
  if (!reply) return Fail(Wrapf("PASV failed: {}", reply.error()));
  auto addr = parsePASV(reply->Message);
  if (addr.Host.empty() || addr.Port == 0) return Fail(Errorf("cannot parse PASV response: {}", reply->Message));
  if (!proxied && addr.Host != data_host) {
    Debugf("[DEBUG][FTP] PASV named {}; using the control peer {} instead", addr.Host, data_host);
  }
  // The host in the reply is not dialed, so a reply cannot direct the client to a third machine.
  return ftpDial(control.ctx(), cfg, JoinHostPort(data_host, std::to_string(addr.Port)));
}

Result<std::unique_ptr<Listener>> enterActiveMode(FTPReplyReader& control) {
  // Port 0 lets the system pick a free port, which is read back from the listener below for the
  // PORT command.
  auto listener = ListenTCP("0.0.0.0", 0);
  if (!listener) return Fail(listener.error());
  auto local = SplitHostPort(control.conn()->LocalAddress());
  std::vector<std::string> parts;
  if (local) {
    std::string_view h = local->first;
    while (true) {
      auto dot = h.find('.');
      parts.emplace_back(h.substr(0, dot));
      if (dot == std::string_view::npos) break;
      h.remove_prefix(dot + 1);
    }
  }
  // PORT carries the address as four numbers. A local address that could not be split leaves parts
  // empty and ends here too.
  if (parts.size() != 4) {
    (*listener)->Close();
    return Fail(Error::New("active mode only supports IPv4 for now"));
  }
  auto bound = SplitHostPort((*listener)->Address());
  int port = bound ? std::atoi(bound->second.c_str()) : 0;
  // The port travels as two bytes: 5001 is sent as 19,137.
  std::string cmd = fmt::format("PORT {},{},{},{},{},{}", parts[0], parts[1], parts[2], parts[3], port / 256, port % 256);
  Status sent = sendCommand(control, cmd);
  Result<FTPReply> reply = sent ? control.ReadReplyExpect(200) : Result<FTPReply>(Fail(sent.error()));
  if (!reply) {
    (*listener)->Close();
    return Fail(Wrapf("PORT command failed: {}", reply.error()));
  }
  return std::move(*listener);
}

Result<std::unique_ptr<Conn>> acceptActiveDataConnection(const ContextPtr& ctx, Listener& listener,
                                                         Conn::Duration timeout, std::string_view peer_host) {
  // Closes the listener on every way out, so it yields one data connection at most.
  struct CloseOnExit {
    Listener& l;
    ~CloseOnExit() { l.Close(); }
  } close_on_exit{listener};
  // One deadline covers all accepts, so refused peers do not restart the wait: with 10 s and a
  // stranger at 4 s, 6 s remain.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    Conn::Duration wait = left > Conn::Duration::zero() ? Conn::Duration(left) : Conn::Duration(1);
    auto conn = listener.Accept(ctx, wait);
    if (!conn) {
      // Reports the context's own error, so a cancellation is not taken for a failed accept.
      if (ctx && ctx->Done()) return Fail(ctx->Err());
      return Fail(Wrapf("accept active FTP data connection: {}", conn.error()));
    }
    auto from = SplitHostPort((*conn)->RemoteAddress());
    // Hosts are compared as text, so both must be spelled alike.
    if (from && !peer_host.empty() && from->first == peer_host) return std::move(*conn);
    // Only the server we logged in to may deliver the data.
    Logf("[FTP] refused an active data connection from {} (control peer {})", (*conn)->RemoteAddress(), peer_host);
    (*conn)->Close();
  }
}

}  // namespace qorv::network

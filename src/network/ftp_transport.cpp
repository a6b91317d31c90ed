#include "network/ftp_transport.h"

#include "base/logger.h"
#include "network/ftp_dial.h"
#include "network/url.h"

namespace qorv::network {

Status FTPTransport::login(const Request& req, FTPReplyReader& tp) {
  std::string user = Config.FTPUsername;
  std::string password = Config.FTPPassword;
  if (req.Url.HasUser) {
    user = req.Url.Username;
    if (req.Url.HasPassword) password = req.Url.Password;
  }
  if (user.empty()) user = kFTPAnonymousUser;

  Debugf("[DEBUG][FTP] Sending USER {}", user);
  if (auto st = sendCommand(tp, "USER " + user); !st) return st;
  Debugf("[DEBUG][FTP] Waiting for USER response...");
  auto reply = tp.ReadReply();
  if (!reply) {
    Debugf("[DEBUG][FTP] Read USER response failed: {}", reply.error());
    return Fail(Wrapf("USER command failed: {}", reply.error()));
  }
  Debugf("[DEBUG][FTP] USER response: {} {}", reply->Code, reply->Message);
  if (reply->Code == 230) return Ok();  // logged in without a password
  if (reply->Code != 331) return Fail(Errorf("USER command failed with code {}", reply->Code));

  Debugf("[DEBUG][FTP] Sending PASS ***");
  if (auto st = sendCommand(tp, "PASS " + (password.empty() ? std::string(kFTPAnonymousPassword) : password)); !st) {
    return st;
  }
  Debugf("[DEBUG][FTP] Waiting for PASS response...");
  auto pass = tp.ReadReplyExpect(230);
  if (!pass) {
    Debugf("[DEBUG][FTP] PASS failed: {}", pass.error());
    return Fail(Wrapf("PASS command failed: {}", pass.error()));
  }
  Debugf("[DEBUG][FTP] PASS response: {} {}", pass->Code, pass->Message);
  return Ok();
}

Result<Response> FTPTransport::RoundTrip(const Request& req) {
  if (req.Url.Scheme != "ftp") return Fail(Errorf("unsupported scheme: {}", req.Url.Scheme));
  const std::string address = JoinHostPort(req.Url.Hostname(), req.Url.Port().empty() ? "21" : req.Url.Port());
  const ContextPtr& ctx = req.Context();
  Debugf("[DEBUG][FTP] Connecting to {}...", address);
  auto dialed = ftpDial(ctx, Config, address);
  if (!dialed) {
    Debugf("[DEBUG][FTP] Connect failed: {}", dialed.error());
    return Fail(Wrapf("dial control connection failed: {}", dialed.error()));
  }
  Debugf("[DEBUG][FTP] Connected to {}", address);
  // Every way out but a successful GET closes the control connection: the
  // unique_ptr does, unless handleGET took it into the body.
  std::unique_ptr<Conn> control = std::move(*dialed);
  if (req.Trace && req.Trace->GotConn) req.Trace->GotConn(GotConnInfo{control->RemoteAddress(), false});

  auto tp = std::make_unique<FTPReplyReader>(control.get(), ctx);
  // A server that never finishes a reply holds the task no longer than a
  // connection that never answers.
  tp->SetReplyTimeout(ftpConnectionTimeout(Config));
  Debugf("[DEBUG][FTP] Reading welcome message...");
  auto welcome = tp->ReadReplyExpect(220);
  if (!welcome) {
    Debugf("[DEBUG][FTP] Read welcome failed: {}", welcome.error());
    return Fail(Wrapf("read welcome message failed: {}", welcome.error()));
  }
  Debugf("[DEBUG][FTP] Server welcome: {} {}", welcome->Code, welcome->Message);
  if (auto st = login(req, *tp); !st) return Fail(st.error());

  Debugf("[DEBUG][FTP] Processing method: {}", req.Method);
  if (req.Method == "GET") {
    auto resp = handleGET(req, std::move(control), std::move(tp));
    if (!resp) Debugf("[DEBUG][FTP] GET failed: {}", resp.error());
    return resp;
  }
  if (req.Method == "HEAD") return handleHEAD(req, std::move(control), *tp);
  return Fail(Errorf("unsupported method for FTP: {}", req.Method));
}

}  // namespace qorv::network

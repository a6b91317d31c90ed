#pragma once
// The data connection of an FTP retrieval: passive mode (EPSV, then PASV)
// or active mode (PORT and one accepted connection). Run on the requesting
// thread; every call honours the request's context.
//
// Both modes only ever talk to the server the control connection reached:
// a passive reply's address is ignored (its port is kept), and an active
// data connection from any other address is refused. A server can thus
// not point the transfer at a third host, and a third host cannot inject
// the data.

#include <memory>
#include <string>
#include <string_view>

#include "config/download_config.h"
#include "network/conn.h"
#include "network/ftp_control.h"

namespace qorv::network {

// The host of the control connection's remote address; "" when unknown.
std::string getControlHost(const Conn& control);

// The port of a 229 reply ("(|||port|)"); 0 when none.
int parseEPSV(std::string_view text);
// The host ("a.b.c.d" as written) and port of a 227 reply; an empty host
// and port 0 when none.
struct PASVAddress {
  std::string Host;
  int Port = 0;
};
PASVAddress parsePASV(std::string_view text);

// A passive data connection. `url_host` is the URL's host, used through a
// proxy (where the control peer is the proxy) or when the control peer is
// unknown.
Result<std::unique_ptr<Conn>> enterPassiveMode(FTPReplyReader& control, const config::DownloadConfig& cfg,
                                               std::string_view url_host);

// Listens for an active data connection and announces it with PORT.
Result<std::unique_ptr<Listener>> enterActiveMode(FTPReplyReader& control);

// Waits up to `timeout` for the server's data connection, accepting only
// one from `peer_host`. The listener is closed afterwards in every case.
Result<std::unique_ptr<Conn>> acceptActiveDataConnection(const ContextPtr& ctx, Listener& listener,
                                                         Conn::Duration timeout, std::string_view peer_host);

}  // namespace qorv::network

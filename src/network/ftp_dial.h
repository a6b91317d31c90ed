#pragma once
// Connections of the FTP transport: control and data connections, direct or
// tunnelled through the task's proxy (HTTP CONNECT with Basic proxy
// authorization, or SOCKS5 without authentication, the target always sent
// as a domain name). Run on the requesting thread; stateless.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/download_config.h"
#include "network/conn.h"

namespace qorv::network {

// The bound of the TCP connects, the wait for an active-mode data
// connection and the final reply: the task's connection time-out when
// positive, else 10 s.
Conn::Duration ftpConnectionTimeout(const config::DownloadConfig& cfg);

// Whether FTP connections go through a proxy.
bool ftpUsesProxy(const config::DownloadConfig& cfg);

// Opens a TCP connection to `address` ("host:port"), directly or through
// the task's proxy. The result behaves like a direct connection; bytes the
// proxy sent behind its answer are read first.
Result<std::unique_ptr<Conn>> ftpDial(const ContextPtr& ctx, const config::DownloadConfig& cfg,
                                      std::string_view address);

// The proxy handshakes over an open connection to the proxy. `pending`
// receives bytes that arrived behind the proxy's answer (they belong to the
// tunnelled stream).
Status httpConnectHandshake(const ContextPtr& ctx, Conn& conn, const config::DownloadConfig& cfg,
                            std::string_view target, Conn::Duration timeout, std::string* pending);
Status socks5Handshake(const ContextPtr& ctx, Conn& conn, std::string_view target, Conn::Duration timeout);

}  // namespace qorv::network

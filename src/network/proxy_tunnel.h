#pragma once
// Tunnels through a proxy over an open Conn to the proxy: HTTP CONNECT
// (with Basic proxy authorization when the proxy has credentials) and
// SOCKS5 CONNECT (no authentication, plus user name/password when the
// proxy has credentials). Run on the connection's thread. Error texts
// name the proxy by host and port only, never by its credentials.

#include <string_view>

#include "network/conn.h"
#include "network/proxy.h"

namespace qorv::network {

// After success the connection carries the bytes of `target` ("host:port").
// A status other than 200 fails with an HTTPStatusError payload.
Status HTTPConnectTunnel(const ContextPtr& ctx, Conn& conn, const ProxyConfig& proxy, std::string_view target,
                         Conn::Duration timeout);

// SOCKS5 CONNECT to `target`; an IP literal goes as an address, a name as
// a domain name (resolved by the proxy).
Status SOCKS5Tunnel(const ContextPtr& ctx, Conn& conn, const ProxyConfig& proxy, std::string_view target,
                    Conn::Duration timeout);

}  // namespace qorv::network

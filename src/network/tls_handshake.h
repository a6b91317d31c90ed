#pragma once
// Internal: TLS client handshakes over an AsioConn, run on the caller's
// thread. dialBrowserTLS imitates a browser's ClientHello (tls_profiles.h)
// and speaks HTTP/1.1 only; standardTLSHandshake is OpenSSL's own hello
// (the "golang" fingerprint and every TLS through a proxy).

#include <string_view>

#include "network/asio_conn.h"
#include "network/tls_profiles.h"

namespace qorv::network::detail {

// Configures `ssl` as `profile` describes. Fails when OpenSSL accepts none
// of a list.
Status applyClientHelloProfile(SSL* ssl, const ClientHelloProfile& profile);

// The browser-like handshake over the TCP connection in `conn`, for
// `address` ("host:port", the host gives SNI and the name checked in the
// certificate). Closes `conn` on every failure.
Status dialBrowserTLS(const ContextPtr& ctx, AsioConn& conn, std::string_view address, std::string_view fingerprint,
                      bool validate_certificate, Duration timeout);

// OpenSSL's default hello (TLS 1.2 and 1.3, no ALPN). Closes `conn` on
// failure; a time-out gives "net/http: TLS handshake timeout".
Status standardTLSHandshake(const ContextPtr& ctx, AsioConn& conn, std::string_view host, bool validate_certificate,
                            Duration timeout);

}  // namespace qorv::network::detail

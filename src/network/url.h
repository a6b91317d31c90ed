#pragma once
// URL: the parsed form of an absolute http, https or ftp URL (RFC 3986),
// with user information, percent-decoded path and the raw forms that go on
// the wire. Plain value; no I/O, safe to copy between threads.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv::network {

struct URL {
  std::string Scheme;     // lower case
  std::string Username;   // decoded
  std::string Password;   // decoded
  bool HasUser = false;   // the URL carried user information
  bool HasPassword = false;
  std::string Host;       // host or [v6], with ":port" when written
  std::string Path;       // decoded
  std::string RawPath;    // as written (escaped); empty means "/"
  std::string RawQuery;   // without "?"
  std::string Fragment;   // decoded, never sent

  // Host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The written port, or "" when the URL has none.
  std::string Port() const;
  // The written port, else 80/443/21 by scheme.
  std::string PortOrDefault() const;
  // "host:port" for dialling ("[v6]:port" for IPv6).
  std::string HostPort() const;
  // Path and query as sent in an origin-form request line; bytes that may
  // not appear in a request target are percent-escaped.
  std::string RequestURI() const;
  // The full text, password included. Never log it: see Redacted.
  std::string String() const;
  // The text with any password replaced by "xxxxx" (for messages and logs).
  std::string Redacted() const;
  // A reference (such as a Location value) resolved against this URL.
  Result<URL> Resolve(std::string_view ref) const;
};

// Parses an absolute URL. Control characters, a missing scheme or host,
// a bad port and bad percent escapes are refused.
Result<URL> ParseURL(std::string_view text);

// Percent-decodes `s`; nullopt on a bad escape.
std::optional<std::string> PercentDecode(std::string_view s);

// Joins a host and a port as "host:port", bracketing an IPv6 literal.
std::string JoinHostPort(std::string_view host, std::string_view port);
// Splits "host:port" / "[v6]:port"; fails without a port.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

}  // namespace qorv::network

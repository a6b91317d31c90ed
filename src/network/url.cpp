#include "network/url.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/quote.h"

namespace qorv::network {

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes allowed unescaped in a request target: RFC 3986 pchar plus "/" and
// "?", and "%" (already escaped input stays as written).
bool allowedInTarget(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '@': case '/': case '?': case '%':
      return true;
    default:
      return false;
  }
}

std::string escapeTarget(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (allowedInTarget(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  bool absolute = !path.empty() && path[0] == '/';
  bool trailing = false;
  size_t i = absolute ? 1 : 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) result += '/';
    result += out[k];
  }
  if (trailing && (result.empty() || result.back() != '/')) result += '/';
  return result;
}

Status parseAuthority(std::string_view auth, URL& u) {
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    auth = auth.substr(at + 1);
    u.HasUser = true;
    std::string_view user = info, pass;
    if (auto colon = info.find(':'); colon != std::string_view::npos) {
      user = info.substr(0, colon);
      pass = info.substr(colon + 1);
      u.HasPassword = true;
    }
    auto du = PercentDecode(user);
    auto dp = PercentDecode(pass);
    if (!du || !dp) return Fail(Error::New("net/url: invalid userinfo"));
    u.Username = *du;
    u.Password = *dp;
  }
  std::string_view host = auth, port;
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return Fail(Error::New("missing ']' in host"));
    host = auth.substr(0, close + 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Fail(Errorf("invalid port {} after host", Quote(rest)));
      port = rest.substr(1);
    }
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
    // Only a bracketed IPv6 literal holds colons ("h:1:" would read as host
    // "h:1" and be written back as host "h", port 1).
    if (auto first = host.find(':'); first != std::string_view::npos) {
      return Fail(Errorf("invalid port {} after host", Quote(auth.substr(first))));
    }
  }
  for (unsigned char c : port) {
    if (!std::isdigit(c)) return Fail(Errorf("invalid port {} after host", Quote(std::string(":") + std::string(port))));
  }
  for (unsigned char c : host) {
    if (c == ' ' || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%' || c == '<' || c == '>')
      return Fail(Errorf("invalid character {} in host name", Quote(std::string(1, static_cast<char>(c)))));
  }
  if (port.size() > 5) return Fail(Errorf("invalid port {} after host", Quote(":" + std::string(port))));
  u.Host = ToLowerASCII(host);
  // An empty port after the colon is dropped, as "host:" means the default.
  if (!port.empty()) u.Host += ":" + std::string(port);
  return Ok();
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (isControl(c)) return Fail(Error::New("net/url: invalid control character in URL"));
  }
  URL u;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return Fail(Errorf("parse {}: missing protocol scheme", Quote(text)));
  std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return Fail(Errorf("parse {}: missing protocol scheme", Quote(text)));
  for (unsigned char c : scheme) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return Fail(Errorf("parse {}: first path segment in URL cannot contain colon", Quote(text)));
  }
  u.Scheme = ToLowerASCII(scheme);
  std::string_view rest = text.substr(colon + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = PercentDecode(rest.substr(hash + 1));
    u.Fragment = frag ? *frag : std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) != "//") return Fail(Errorf("parse {}: missing host", Quote(text)));
  rest = rest.substr(2);
  auto slash = rest.find('/');
  std::string_view auth = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (auto st = parseAuthority(auth, u); !st) return Fail(Wrapf("parse {}: {}", Quote(text), st.error()));
  if (u.Hostname().empty()) return Fail(Errorf("parse {}: missing host", Quote(text)));
  auto decoded = PercentDecode(path);
  if (!decoded) return Fail(Errorf("parse {}: invalid URL escape", Quote(text)));
  u.Path = *decoded;
  u.RawPath = std::string(path);
  return u;
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = Host;
  size_t from = 0;
  if (!h.empty() && h[0] == '[') from = h.find(']');
  if (from == std::string_view::npos) return {};
  auto colon = h.find(':', from);
  return colon == std::string_view::npos ? std::string() : std::string(h.substr(colon + 1));
}

std::string URL::PortOrDefault() const {
  std::string p = Port();
  if (!p.empty()) return p;
  if (Scheme == "https") return "443";
  if (Scheme == "ftp") return "21";
  return "80";
}

std::string URL::HostPort() const { return JoinHostPort(Hostname(), PortOrDefault()); }

std::string URL::RequestURI() const {
  std::string out = escapeTarget(RawPath.empty() ? std::string_view("/") : std::string_view(RawPath));
  if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
  if (!RawQuery.empty()) out += "?" + escapeTarget(RawQuery);
  return out;
}

static std::string userInfoEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

static std::string format(const URL& u, bool redact) {
  std::string out = u.Scheme + "://";
  if (u.HasUser) {
    out += userInfoEscape(u.Username);
    if (u.HasPassword) out += ":" + (redact ? std::string("xxxxx") : userInfoEscape(u.Password));
    out += "@";
  }
  out += u.Host;
  out += escapeTarget(u.RawPath);
  if (!u.RawQuery.empty()) out += "?" + u.RawQuery;
  return out;
}

std::string URL::String() const { return format(*this, false); }
std::string URL::Redacted() const { return format(*this, true); }

Result<URL> URL::Resolve(std::string_view ref) const {
  ref = TrimSpace(ref);
  auto colon = ref.find(':');
  auto first_delim = ref.find_first_of("/?#");
  if (colon != std::string_view::npos && (first_delim == std::string_view::npos || colon < first_delim) && colon > 0) {
    return ParseURL(ref);
  }
  if (ref.substr(0, 2) == "//") return ParseURL(Scheme + ":" + std::string(ref));
  URL base = *this;
  base.Fragment.clear();
  std::string_view r = ref;
  if (auto hash = r.find('#'); hash != std::string_view::npos) r = r.substr(0, hash);
  std::string query;
  bool has_query = false;
  if (auto q = r.find('?'); q != std::string_view::npos) {
    query = std::string(r.substr(q + 1));
    has_query = true;
    r = r.substr(0, q);
  }
  std::string path;
  if (r.empty()) {
    path = base.RawPath;
    if (!has_query) query = base.RawQuery;
  } else if (r[0] == '/') {
    path = removeDotSegments(r);
  } else {
    std::string dir = base.RawPath.empty() ? "/" : base.RawPath;
    dir = dir.substr(0, dir.rfind('/') + 1);
    path = removeDotSegments(dir + std::string(r));
  }
  for (unsigned char c : path + query) {
    if (isControl(c)) return Fail(Error::New("net/url: invalid control character in URL"));
  }
  auto decoded = PercentDecode(path);
  if (!decoded) return Fail(Errorf("parse {}: invalid URL escape", Quote(ref)));
  base.RawPath = path;
  base.Path = *decoded;
  base.RawQuery = query;
  return base;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto missing = [&] { return Fail(Errorf("address {}: missing port in address", address)); };
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("address {}: missing ']' in address", address));
    if (close + 1 >= address.size() || address[close + 1] != ':') return missing();
    return std::pair{std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return missing();
  if (address.find(':') != colon) return Fail(Errorf("address {}: too many colons in address", address));
  return std::pair{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

}  // namespace qorv::network

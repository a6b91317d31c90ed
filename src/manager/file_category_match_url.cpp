// The lenient URL reading of category matching. Category rules are written
// against whatever text a user pasted, so unlike network::ParseURL this
// accepts texts without scheme or host (all of it is then the path), and it
// refuses only what cannot be read at all: control bytes, a scheme-looking
// colon at the start, a colon in the first segment of a scheme-less text,
// bad percent escapes, bad ports and characters no host may hold.

#include <cctype>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "manager/file_category_match.h"

namespace qorv::manager::detail {

namespace {

enum class EscapeMode { kPath, kHost, kUserPassword, kFragment };

bool isAlnum(unsigned char c) { return std::isalnum(c) != 0; }

bool shouldEscape(unsigned char c, EscapeMode mode) {
  if (isAlnum(c)) return false;
  if (mode == EscapeMode::kHost) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (mode) {
        case EscapeMode::kPath:
          return c == '?';
        case EscapeMode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case EscapeMode::kFragment:
          return false;
        case EscapeMode::kHost:
          return true;
      }
      return true;
    default:
      break;
  }
  if (mode == EscapeMode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

int unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `s`; false on a bad escape or, in host mode, on a
// character a host may not hold.
bool unescape(std::string_view s, EscapeMode mode, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = unhex(static_cast<unsigned char>(s[i + 1]));
      int lo = unhex(static_cast<unsigned char>(s[i + 2]));
      if (hi < 0 || lo < 0) return false;
      // Hosts may hold escapes of non-ASCII bytes only (and "%25").
      if (mode == EscapeMode::kHost && hi < 8 && s.substr(i, 3) != "%25") return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    if (mode == EscapeMode::kHost && c < 0x80 && shouldEscape(c, mode)) return false;
    out->push_back(static_cast<char>(c));
  }
  return true;
}

std::string escapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (shouldEscape(c, EscapeMode::kPath)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The raw path may be sent as written: every byte is allowed or an escape.
bool validEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (shouldEscape(c, EscapeMode::kPath)) return false;
    }
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool parseHost(std::string_view host, std::string* out) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!validOptionalPort(host.substr(close + 1))) return false;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
  }
  return unescape(host, EscapeMode::kHost, out);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool parseAuthority(std::string_view authority, std::string* host) {
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return parseHost(authority, host);
  std::string_view userinfo = authority.substr(0, at);
  std::string decoded;
  if (!validUserinfo(userinfo) || !unescape(userinfo, EscapeMode::kUserPassword, &decoded)) return false;
  return parseHost(authority.substr(at + 1), host);
}

// Splits off a scheme: letters first, then letters, digits, "+", "-", ".",
// up to a colon. A leading colon cannot be read.
bool splitScheme(std::string_view text, std::string* scheme, std::string_view* rest) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      *scheme = ToLowerASCII(text.substr(0, i));
      *rest = text.substr(i + 1);
      return true;
    }
    break;
  }
  scheme->clear();
  *rest = text;
  return true;
}

}  // namespace

CategoryURLParts parseLenientURL(std::string_view text) {
  CategoryURLParts parts;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return parts;
  }
  std::string_view url = text;
  if (size_t hash = url.find('#'); hash != std::string_view::npos) {
    std::string fragment;
    if (!unescape(url.substr(hash + 1), EscapeMode::kFragment, &fragment)) return parts;
    url = url.substr(0, hash);
  }
  if (url == "*") {
    parts.ok = true;
    parts.EscapedPath.assign(1, '*');
    return parts;
  }
  std::string_view rest;
  if (!splitScheme(url, &parts.Scheme, &rest)) return parts;
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty() || rest[0] != '/') {
    if (!parts.Scheme.empty()) {
      // An opaque URL such as "mailto:x": neither host nor path.
      parts.ok = true;
      return parts;
    }
    std::string_view first_segment = rest.substr(0, rest.find('/'));
    if (first_segment.find(':') != std::string_view::npos) return parts;
  }
  if (rest.starts_with("//") && (!parts.Scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!parseAuthority(authority, &parts.Host)) return parts;
  }
  std::string path;
  if (!unescape(rest, EscapeMode::kPath, &path)) return parts;
  // The written form when it is a valid escaping of the path, else the
  // path escaped anew.
  if (validEncodedPath(rest)) {
    parts.EscapedPath = std::string(rest);
  } else {
    parts.EscapedPath = escapePath(path);
  }
  parts.ok = true;
  return parts;
}

std::string hostnameOf(std::string_view host) {
  if (size_t colon = host.rfind(':');
      colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

std::string fileExtension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') return {};
    if (c == '.') return std::string(name.substr(i));
  }
  return {};
}

}  // namespace qorv::manager::detail

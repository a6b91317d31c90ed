#include "base/quote.h"

#include <algorithm>

#include <fmt/format.h>

namespace qorv {

char32_t DecodeRune(std::string_view s, size_t& i, bool* valid) {
  auto bad = [&]() -> char32_t {
    if (valid) *valid = false;
    ++i;
    return 0xFFFD;
  };
  if (valid) *valid = true;
  unsigned char c = s[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len;
  char32_t r;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    r = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    r = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    r = c & 0x07;
  } else {
    return bad();
  }
  if (i + len > s.size()) return bad();
  for (int k = 1; k < len; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return bad();
    r = (r << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((len == 2 && r < 0x80) || (len == 3 && r < 0x800) || (len == 4 && r < 0x10000) ||
      (r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) {
    return bad();
  }
  i += len;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;  // C1 controls
  if (r == 0xAD) return false;              // soft hyphen
  if (r >= 0x2028 && r <= 0x2029) return false;
  if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
  return true;
}
}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    bool valid = true;
    char32_t r = DecodeRune(s, i, &valid);
    if (!valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintable(r)) {
      out.append(s.substr(start, i - start));
    } else if (r < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += '"';
  return out;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t j = begin;
    bool valid = true;
    char32_t r = DecodeRune(s, j, &valid);
    if (!valid || !IsSpaceRune(r)) break;
    begin = j;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last rune.
    size_t k = end - 1;
    while (k > begin && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t j = k;
    bool valid = true;
    char32_t r = DecodeRune(s, j, &valid);
    if (!valid || j != end || !IsSpaceRune(r)) break;
    end = k;
  }
  return s.substr(begin, end - begin);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// The password of `url`'s user information replaced, when it has one.
std::string maskURLPassword(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t auth_begin = scheme_end + 3;
  const size_t auth_end = std::min(url.find_first_of("/?#", auth_begin), url.size());
  const std::string_view authority = url.substr(auth_begin, auth_end - auth_begin);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_begin + colon + 1));
  out += "xxxxx";
  out += url.substr(auth_begin + at);
  return out;
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool startsWithNoCase(std::string_view s, size_t at, std::string_view prefix) {
  if (s.size() - at < prefix.size()) return false;
  for (size_t k = 0; k < prefix.size(); ++k) {
    char c = s[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[k]) return false;
  }
  return true;
}

// Where the authority that starts at `begin` ends: at the path, query or
// fragment, or at a character that cannot be in a URL written into a line.
// In the encoded form the separators are encoded too, and "&" ends the
// query parameter that holds the URL.
size_t authorityEnd(std::string_view s, size_t begin, bool encoded) {
  for (size_t i = begin; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '\\') return i;
    if (c == '/' || c == '?' || c == '#') return i;
    if (encoded && (c == '&' || startsWithNoCase(s, i, "%2f") || startsWithNoCase(s, i, "%3f") ||
                    startsWithNoCase(s, i, "%23"))) {
      return i;
    }
  }
  return s.size();
}

// Position of the last "@" (or "%40" when encoded) in s[begin, end).
size_t lastAt(std::string_view s, size_t begin, size_t end, bool encoded, size_t* len) {
  for (size_t i = end; i > begin; --i) {
    if (s[i - 1] == '@') {
      *len = 1;
      return i - 1;
    }
    if (encoded && i - 1 + 3 <= end && startsWithNoCase(s, i - 1, "%40")) {
      *len = 3;
      return i - 1;
    }
  }
  return std::string_view::npos;
}

// Position just after the first ":" (or "%3A" when encoded) in s[begin, end).
size_t afterFirstColon(std::string_view s, size_t begin, size_t end, bool encoded) {
  for (size_t i = begin; i < end; ++i) {
    if (s[i] == ':') return i + 1;
    if (encoded && i + 3 <= end && startsWithNoCase(s, i, "%3a")) return i + 3;
  }
  return std::string_view::npos;
}

}  // namespace

std::string MaskURLPasswordsInText(std::string_view text) {
  if (text.find("://") == std::string_view::npos && text.find('%') == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t sep_len = 0;
    bool encoded = false;
    if (text.compare(i, 3, "://") == 0) {
      sep_len = 3;
    } else if (startsWithNoCase(text, i, "%3a%2f%2f")) {
      sep_len = 9;
      encoded = true;
    }
    // A scheme letter must stand right before the separator.
    if (sep_len == 0 || i == 0 || !isSchemeChar(text[i - 1])) {
      ++i;
      continue;
    }
    const size_t auth_begin = i + sep_len;
    const size_t auth_end = authorityEnd(text, auth_begin, encoded);
    size_t at_len = 0;
    const size_t at = lastAt(text, auth_begin, auth_end, encoded, &at_len);
    if (at != std::string_view::npos) {
      const size_t pass_begin = afterFirstColon(text, auth_begin, at, encoded);
      if (pass_begin != std::string_view::npos) {
        out.append(text.substr(copied, pass_begin - copied));
        out += "xxxxx";
        copied = at;
      }
    }
    i = auth_begin;
  }
  out.append(text.substr(copied));
  return out;
}

std::string LogURL(std::string_view url) {
  const std::string masked = maskURLPassword(url);
  std::string out;
  out.reserve(std::min(masked.size(), kMaxLoggedURLBytes) + 16);
  size_t i = 0;
  for (; i < masked.size() && out.size() < kMaxLoggedURLBytes; ++i) {
    const unsigned char c = static_cast<unsigned char>(masked[i]);
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (i == masked.size()) return out;
  // The cap may have fallen inside a multi-byte character: drop its start.
  size_t lead = out.size();
  while (lead > 0 && out.size() - lead < 4 && (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead > 0) {
    const unsigned char c = static_cast<unsigned char>(out[lead - 1]);
    const size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (out.size() - (lead - 1) < want) out.resize(lead - 1);
  }
  return fmt::format("{}...({} bytes)", out, url.size());
}

}  // namespace qorv

// Media-type parameter parsing for Content-Disposition values: RFC 2045
// tokens and quoted strings, RFC 2231 charset-encoded ("name*=utf-8''...")
// and continued ("name*0=", "name*1*=") parameters. An encoded parameter
// ends up under its base name and takes precedence over a plain one.

#include <map>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "downloader/probe_attempt.h"
#include "network/url.h"

namespace qorv::downloader {
namespace {

bool isTSpecial(char c) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return kSpecials.find(c) != std::string_view::npos;
}

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimLeftSpace(std::string_view v) {
  while (!v.empty() && isSpace(v.front())) v.remove_prefix(1);
  return v;
}

// Splits off the leading token; an empty token when none starts `v`.
std::pair<std::string_view, std::string_view> consumeToken(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && isTokenChar(v[i])) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string. A quoted string that does not end, or that
// holds a line break, gives no value and leaves `v` unconsumed.
std::pair<std::optional<std::string>, std::string_view> consumeValue(std::string_view v) {
  if (v.empty()) return {std::nullopt, v};
  if (v[0] != '"') {
    auto [tok, rest] = consumeToken(v);
    if (tok.empty()) return {std::nullopt, v};
    return {std::string(tok), rest};
  }
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') return {out, v.substr(i + 1)};
    // Browsers send Windows paths with bare backslashes; only an escape of
    // a special character is an escape, any other backslash is literal.
    if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
      out += v[i + 1];
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') return {std::nullopt, v};
    out += c;
  }
  return {std::nullopt, v};
}

struct Param {
  std::string key;
  std::string value;
  std::string_view rest;
  bool ok = false;
};

Param consumeMediaParam(std::string_view v) {
  Param p;
  std::string_view rest = trimLeftSpace(v);
  if (rest.empty() || rest[0] != ';') return p;
  rest = trimLeftSpace(rest.substr(1));
  auto [name, after_name] = consumeToken(rest);
  if (name.empty()) return p;
  rest = trimLeftSpace(after_name);
  if (rest.empty() || rest[0] != '=') return p;
  rest = trimLeftSpace(rest.substr(1));
  auto [value, after_value] = consumeValue(rest);
  if (!value) return p;
  p.key = ToLowerASCII(name);
  p.value = std::move(*value);
  p.rest = after_value;
  p.ok = true;
  return p;
}

// "charset'language'percent-encoded" with a UTF-8 or US-ASCII charset.
std::optional<std::string> decode2231(std::string_view v) {
  auto first = v.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string charset = ToLowerASCII(v.substr(0, first));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return network::PercentDecode(v.substr(second + 1));
}

Status checkMediaType(std::string_view type) {
  auto [tok, rest] = consumeToken(type);
  if (tok.empty()) return Fail(Error::New("mime: no media type"));
  if (rest.empty()) return Ok();
  if (rest[0] != '/') return Fail(Error::New("mime: expected slash after first token"));
  auto [sub, tail] = consumeToken(rest.substr(1));
  if (sub.empty()) return Fail(Error::New("mime: expected token after slash"));
  if (!tail.empty()) return Fail(Error::New("mime: unexpected content after media subtype"));
  return Ok();
}

// Folds the starred pieces of one parameter into a value, when they form one.
std::optional<std::string> stitch(const std::string& base, const std::map<std::string, std::string>& pieces) {
  if (auto it = pieces.find(base + "*"); it != pieces.end()) return decode2231(it->second);
  std::string out;
  bool valid = false;
  for (int n = 0;; ++n) {
    std::string simple = base + "*" + std::to_string(n);
    if (auto it = pieces.find(simple); it != pieces.end()) {
      valid = true;
      out += it->second;
      continue;
    }
    auto it = pieces.find(simple + "*");
    if (it == pieces.end()) break;
    valid = true;
    if (n == 0) {
      if (auto dec = decode2231(it->second)) out += *dec;
    } else if (auto dec = network::PercentDecode(it->second)) {
      out += *dec;
    }
  }
  if (!valid) return std::nullopt;
  return out;
}

}  // namespace

Result<MediaType> parseMediaType(std::string_view value) {
  MediaType mt;
  std::string_view base = value.substr(0, value.find(';'));
  mt.Type = std::string(TrimSpace(ToLowerASCII(base)));
  if (auto st = checkMediaType(mt.Type); !st) return Fail(st.error());
  std::map<std::string, std::map<std::string, std::string>> continued;
  std::string_view v = value.substr(base.size());
  while (!v.empty()) {
    v = trimLeftSpace(v);
    if (v.empty()) break;
    Param p = consumeMediaParam(v);
    if (!p.ok) {
      if (TrimSpace(v) == ";") break;  // a trailing semicolon is harmless
      return Fail(Error::New("mime: invalid media parameter"));
    }
    auto* target = &mt.Params;
    if (auto star = p.key.find('*'); star != std::string::npos) target = &continued[p.key.substr(0, star)];
    if (auto it = target->find(p.key); it != target->end() && it->second != p.value) {
      return Fail(Error::New("mime: duplicate parameter name"));
    }
    (*target)[p.key] = p.value;
    v = p.rest;
  }
  for (const auto& [name, pieces] : continued) {
    if (auto stitched = stitch(name, pieces)) mt.Params[name] = std::move(*stitched);
  }
  return mt;
}

}  // namespace qorv::downloader
